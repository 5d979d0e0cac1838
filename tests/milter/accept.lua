-- milter options: -a -p footer.txt -h footer.html -P footer.txt
-- file size limit: 8
-- With -a a failed run accepts the message as it came, and says so.
dofile(here .. "/common.lua")
conn = connection()
near_limit_message(conn, "FIT1", 8180)
end_message(conn, SMFIR_ACCEPT)
no_edits(conn)
expect_logged("FIT1: filter failed: ")
expect_logged("; accepted unchanged")
mt.disconnect(conn)
