-- milter options: -p footer.txt -h footer.html -P footer.txt
-- Header and body edits: a plain message gets its footer in a new body and
-- no header edit; an alternative one on the same connection is wrapped: its
-- Content-Type changed in place, MIME-Version added, a new body.
dofile(here .. "/common.lua")
conn = connection()

start_message(conn, "PLAIN1", {{"From", " bob@example.org"},
                               {"Subject", " hello\r\n  world"},
                               {"Content-Type", " text/plain; charset=UTF-8"}})
-- The CR LF between the last two pieces is one line end.
send_body(conn, {"Hel", "lo\r", "\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "Hello\r\n" .. plain_footer), "body not as filtered")
check(not mt.eom_check(conn, MT_HDRCHANGE), "a header was changed")
check(not mt.eom_check(conn, MT_HDRADD), "a header was added")
expect_logged("PLAIN1: footers placed")

start_message(conn, "ALT2", {{"Subject", " alternatives"},
                             {"Content-Type", " multipart/alternative; boundary=\"b\""}})
send_body(conn, {"--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n",
                 "--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_HDRCHANGE, "Content-Type"), "Content-Type not changed")
check(mt.eom_check(conn, MT_HDRADD, "MIME-Version", " 1.0"), "MIME-Version not added")
check(mt.eom_check(conn, MT_BODYCHANGE), "body not replaced")
expect_logged("ALT2: footers placed, re-enveloped")
expect_spool_files(2, 0, "after two messages (both files kept for the next, empty)")
mt.disconnect(conn)
