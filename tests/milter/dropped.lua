-- milter options: -p footer.txt -h footer.html -P footer.txt
-- A connection dropped in the middle of a body: the spool file is closed
-- (and so gone), nothing is logged as done, and the milter goes on serving.
dofile(here .. "/common.lua")
conn = connection()
start_message(conn, "DROP1", {{"Subject", " cut short"}})
send_body(conn, {"the first half of the body\r\n"})
expect_spool_files(1, "in the middle of the body")
mt.disconnect(conn, false)
expect_spool_files(0, "after the connection dropped")

conn = connection()
start_message(conn, "NEXT2", {{"Subject", " after"}})
send_body(conn, {"Hi\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "Hi\r\n" .. plain_footer), "body not as filtered")
expect_logged("NEXT2: footers placed")
check(not logged("DROP1:"), "the dropped message was logged as done")
mt.disconnect(conn)
