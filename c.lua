conn = mt.connect(sock, 50, 0.1)
mt.conninfo(conn, "a", "127.0.0.1")
mt.disconnect(conn)
