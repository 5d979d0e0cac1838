-- milter options: -p footer.txt -h footer.html -P footer.txt
-- A connection dropped in the middle of a body: the spool file is closed
-- (and so gone), nothing is logged as done, and the milter goes on serving.
dofile(here .. "/common.lua")
conn = connection()
start_message(conn, "DROP1", {{"Subject", " cut short"}})
local piece = string.rep(string.rep("d", 998) .. "\r\n", 50)
send_body(conn, {piece, piece})
local files, bytes = spool_files()
check(files == 1 and bytes >= 65536, "mid-body: " .. files .. " files, " .. bytes .. " bytes")
mt.disconnect(conn, false)
expect_spool_files(0, 0, "after the connection dropped")

conn = connection()
start_message(conn, "NEXT2", {{"Subject", " after"}})
send_body(conn, {"Hi\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "Hi\r\n" .. plain_footer), "body not as filtered")
expect_logged("NEXT2: footers placed")
check(not logged("DROP1:"), "the dropped message was logged as done")
mt.disconnect(conn)
