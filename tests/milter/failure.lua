-- milter options: -p footer.txt -h footer.html -P footer.txt
-- file size limit: 8
-- Failures defer: with files limited to 8 KiB, a message that fits but
-- whose filtered copy does not fails in the filter's run, a larger one in
-- spooling; each gets a reply of its own (the 451) and no edit, and the milter goes on serving.
dofile(here .. "/common.lua")
conn = connection()
near_limit_message(conn, "FIT1", 8180)
end_message(conn, SMFIR_REPLYCODE)
no_edits(conn)
expect_logged("FIT1: filter failed: ")
expect_logged("; deferred")

near_limit_message(conn, "BIG2", 20000)
end_message(conn, SMFIR_REPLYCODE)
no_edits(conn)
expect_logged("BIG2: filter failed: error writing spool file in ")
expect_logged("/spool (File too large); deferred")
expect_spool_files(nil, 0, "after the failures")

start_message(conn, "SMALL3", {{"Subject", " small"}})
send_body(conn, {"small\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "small\r\n" .. plain_footer), "body not as filtered")
mt.disconnect(conn)
