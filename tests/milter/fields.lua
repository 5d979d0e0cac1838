-- milter options: -c policy
-- Footers with fields (fields.d/): set "from" fills them for the From:
-- header's sender, set "envelope" for the envelope sender; a sender not in
-- the directory gets the From: header's display name alone.
dofile(here .. "/common.lua")

-- footed - a message from the envelope sender with the From: header given
-- gets the footer text
function footed(id, sender, from, footer)
  local conn = connection("198.51.100.9")
  envelope(conn, id, sender, {"<carol@c.example>"}, "login")
  start_message(conn, id, {{"From", from}, {"Subject", " hi"}}, true)
  send_body(conn, {"hello\r\n"})
  end_message(conn, SMFIR_CONTINUE)
  check(mt.eom_check(conn, MT_BODYCHANGE, "hello\r\n\r\n-- \r\n" .. footer),
        id .. " did not get its footer")
  mt.disconnect(conn)
end

footed("FROM1", "<alice@a.example>", " \"A.\" <ALICE@a.example>", "Alice Adams\r\nSales\r\n")
footed("FROM2", "<alice@a.example>", " =?utf-8?q?Zoe_Z?= <zoe@a.example>", "Zoe Z\r\n")
footed("ENV3", "<bob@b.example>", " Someone Else <alice@a.example>", "Bob Brown\r\nClerk\r\n")
