-- milter options: -c policy
-- SIGUSR1 re-reads the policy without dropping a connection: a broken file
-- keeps the policy in use, a good one takes effect at the next message; a
-- changed file is read again when a connection starts.
dofile(here .. "/common.lua")

local dir = spool:gsub("/spool$", "")

-- rewrite_policy - the policy file replaced with text, then SIGUSR1
-- unless quietly
function rewrite_policy(text, quietly)
  local f = io.open(dir .. "/policy.new", "w")
  f:write(text)
  f:close()
  check(os.rename(dir .. "/policy.new", dir .. "/policy"), "cannot replace the policy")
  if not quietly then check(os.execute("kill -USR1 " .. pid), "cannot signal the milter") end
end

-- footered - a message from sender on conn gets footer
function footered(conn, id, sender, footer)
  envelope(conn, id, sender, {"<carol@c.example>"}, "alice")
  start_message(conn, id, {{"Subject", " " .. id}}, true)
  send_body(conn, {"hello\r\n"})
  end_message(conn, SMFIR_CONTINUE)
  check(mt.eom_check(conn, MT_BODYCHANGE, "hello\r\n" .. footer), id .. " did not get its footer")
end

conn = connection("198.51.100.9")
footered(conn, "ONE", "<alice@a.example>", "\r\n-- \r\nfooter of a.example\r\n")

rewrite_policy("set a plain=a.txt\nsender a.example nosuchset\noutgoing authenticated\n")
expect_logged(dir .. "/policy:2: unknown footer set")
expect_logged("policy not reloaded; the one in use is kept")
footered(conn, "TWO", "<alice@a.example>", "\r\n-- \r\nfooter of a.example\r\n")

rewrite_policy("set b plain=b.txt\nsender a.example b\noutgoing authenticated\n")
expect_logged(dir .. "/policy: policy reloaded")
footered(conn, "THREE", "<alice@a.example>", "\r\n-- \r\nfooter of b.example\r\n")

-- A policy under which nothing is outgoing is taken, with a warning.
rewrite_policy("set b plain=b.txt\nsender a.example b\n")
expect_logged(dir .. "/policy: the policy calls no mail outgoing: no message gets a footer")
envelope(conn, "FOUR", "<alice@a.example>", {"<carol@c.example>"}, "alice")
check(mt.data(conn) == nil, "data failed")
check(mt.getreply(conn) == SMFIR_ACCEPT, "FOUR was not accepted as it came")
mt.disconnect(conn)

-- Without a signal: a changed file is read at the next connection (its
-- check at most once a second).
rewrite_policy("set a plain=a.txt\nsender a.example a\noutgoing authenticated\n", true)
mt.sleep(1.1)
conn = connection("198.51.100.9")
footered(conn, "FIVE", "<alice@a.example>", "\r\n-- \r\nfooter of a.example\r\n")
mt.disconnect(conn)
