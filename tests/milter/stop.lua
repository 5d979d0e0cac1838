-- milter options: -p footer.txt -h footer.html -P footer.txt
-- SIGTERM: no new connection is taken from then on (the socket's name is
-- gone) and no new message on an open one (deferred), while the message in
-- flight is finished; the milter then exits at once (well within the five
-- seconds allowed here).
dofile(here .. "/common.lua")
conn = connection()
other = connection()

start_message(conn, "FLIGHT1", {{"Subject", " in flight"}})
check(os.execute("kill -TERM " .. pid), "cannot signal the milter")
expect_logged("stopping: no new connections or messages taken")
check(not pcall(mt.connect, sock, 1, 0.1), "a connection was taken after the stop")

check(mt.macro(other, SMFIC_MAIL, "i", "LATE2") == nil, "macro failed")
check(mt.mailfrom(other, "<bob@example.org>") == nil, "mailfrom failed")
check(mt.getreply(other) == SMFIR_REPLYCODE, "a new message was not deferred")

send_body(conn, {"still here\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "still here\r\n" .. plain_footer),
      "the message in flight was not finished")
mt.disconnect(conn)
mt.disconnect(other)

local function gone()
  return not os.execute("kill -0 " .. pid .. " 2>/dev/null")
end
check(eventually(gone), "the milter did not exit after its last message")
