-- milter options: -p footer.txt
-- A message the filter leaves as it is (HTML, and only a plain footer) is
-- accepted without a single edit.
dofile(here .. "/common.lua")
conn = connection()
start_message(conn, "HTML1", {{"Subject", " html only"}, {"Content-Type", " text/html"}})
send_body(conn, {"<p>hello</p>\r\n"})
end_message(conn, SMFIR_CONTINUE)
no_edits(conn)
expect_logged("HTML1: passed unchanged")
mt.disconnect(conn)
