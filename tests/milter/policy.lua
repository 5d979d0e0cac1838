-- milter options: -c policy
-- With a policy file (policy.d/policy) the milter footers what the policy
-- chooses for the sender, and leaves alone mail that is not outgoing and
-- mail between internal addresses, saying why in its log.
dofile(here .. "/common.lua")

-- not_filtered - the message is accepted at its data, before any of it, as it came
function not_filtered(conn, id)
  check(mt.data(conn) == nil, "data failed")
  check(mt.getreply(conn) == SMFIR_ACCEPT, id .. " was not accepted as it came")
end

-- From the Internet: neither authenticated nor through the submission listener.
conn = connection("198.51.100.9")
envelope(conn, "IN1", "<alice@a.example>", {"<carol@c.example>"})
not_filtered(conn, "IN1")
expect_logged("IN1: not filtered: no footer: ")

-- The same sender, authenticated: set a.
envelope(conn, "AUTH2", "<alice@a.example>", {"<carol@c.example>"}, "alice")
start_message(conn, "AUTH2", {{"Subject", " authenticated"}}, true)
send_body(conn, {"hello\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "hello\r\n\r\n-- \r\nfooter of a.example\r\n"),
      "AUTH2 did not get footer set a")
expect_logged("AUTH2: footers placed (footer set 'a': sender rule '.a.example' (line 4))")
mt.disconnect(conn)

-- Through the submission listener: set b for b.example; none between colleagues.
conn = connection("198.51.100.9", "ORIGINATING")
envelope(conn, "SUB3", "<bob@b.example>", {"<carol@c.example>"})
start_message(conn, "SUB3", {{"Subject", " submitted"}}, true)
send_body(conn, {"hi\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "hi\r\n\r\n-- \r\nfooter of b.example\r\n"),
      "SUB3 did not get footer set b")
envelope(conn, "INT4", "<alice@a.example>", {"<dave@a.example>"})
not_filtered(conn, "INT4")
expect_logged("INT4: not filtered: no footer: internal recipients")
mt.disconnect(conn)
