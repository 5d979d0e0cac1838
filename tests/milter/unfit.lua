-- milter options: -p footer.txt -h footer.html -P footer.txt
-- Header fields a mail server never sends but a raw client may, which the
-- spooled header block could not hold as they came (an empty line inside a
-- value, a line end before a new field, a colon in a name): the message is
-- accepted as it came at the end of its headers (headers get no reply), with
-- a warning, and the next message on the connection is filtered as usual.
dofile(here .. "/common.lua")
conn = connection()

local function unfit(id, name, value, warning)
  envelope(conn, id)
  check(mt.header(conn, "From", " bob@example.org") == nil, "header failed")
  check(mt.getreply(conn) == SMFIR_CONTINUE, "From not taken")
  check(mt.header(conn, name, value) == nil, "header failed")
  check(mt.getreply(conn) == SMFIR_CONTINUE, "the unfit field not taken")
  check(mt.eoh(conn) == nil, "eoh failed")
  check(mt.getreply(conn) == SMFIR_ACCEPT, id .. ": the unfit field did not accept the message")
  expect_logged(id .. ": " .. warning .. "; passed unchanged")
end

unfit("EMPTY1", "Subject", " first\r\n\r\nContent-Type: text/html",
      "a header value with a line end that begins no continuation line")
unfit("FIELD2", "Subject", " first\r\nX-Injected: yes",
      "a header value with a line end that begins no continuation line")
unfit("NAME3", "X:Y", " z", "a header name the message block cannot hold")
expect_spool_files(nil, 0, "after the unfit messages")

start_message(conn, "GOOD4", {{"Subject", " good"}})
send_body(conn, {"good\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "good\r\n" .. plain_footer), "body not as filtered")
mt.disconnect(conn)
