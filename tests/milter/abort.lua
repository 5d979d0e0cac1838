-- milter options: -p footer.txt -h footer.html -P footer.txt
-- A message aborted by the server: its spool file is emptied (kept open for
-- the connection's next message), and the next message on the same
-- connection is filtered from its own bytes only.
dofile(here .. "/common.lua")
conn = connection()
start_message(conn, "ABORT1", {{"Subject", " aborted"}})
-- Past the spool's 64 KiB buffer, so that the file holds bytes.
local piece = string.rep(string.rep("a", 998) .. "\r\n", 50)
send_body(conn, {piece, piece})
local files, bytes = spool_files()
check(files == 1 and bytes >= 65536, "before the abort: " .. files .. " files, " .. bytes .. " bytes")
check(mt.abort(conn) == nil, "abort failed")
expect_spool_files(nil, 0, "after the abort")

start_message(conn, "NEXT2", {{"Subject", " next"}})
send_body(conn, {"next body\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "next body\r\n" .. plain_footer),
      "the next message is not filtered alone")
check(not logged("ABORT1:"), "the aborted message was logged as done")
mt.disconnect(conn)
