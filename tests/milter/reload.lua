-- milter options: -c policy
-- SIGUSR1 re-reads the policy without dropping a connection: a broken file,
-- or one under which no message gets a footer, keeps the policy in use, a
-- good one takes effect at the next message; a changed file is read again
-- when a connection starts, once it has stopped changing, and on SIGUSR1
-- once it is quiet.
dofile(here .. "/common.lua")

local dir = spool:gsub("/spool$", "")

-- reloads - how many reloads the log tells of so far, taken or refused
function reloads()
  local f = io.open(log)
  local all = f:read("a")
  f:close()
  local n = 0
  for _ in all:gmatch("policy reloaded") do n = n + 1 end
  for _ in all:gmatch("policy not reloaded") do n = n + 1 end
  return n
end

-- reload - SIGUSR1, and its end waited for (the file is read once it has
-- been quiet for two seconds)
function reload()
  local before = reloads()
  check(os.execute("kill -USR1 " .. pid), "cannot signal the milter")
  check(eventually(function() return reloads() > before end), "the reload did not end")
end

-- rewrite_policy - the policy file replaced with text, then reloaded
-- unless quietly
function rewrite_policy(text, quietly)
  local f = io.open(dir .. "/policy.new", "w")
  f:write(text)
  f:close()
  check(os.rename(dir .. "/policy.new", dir .. "/policy"), "cannot replace the policy")
  if not quietly then reload() end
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

-- A new policy under which no message could get a footer is refused like a
-- broken one: nothing outgoing, or nothing at all.
rewrite_policy("set b plain=b.txt\nsender a.example b\n")
expect_logged(dir .. "/policy: the new policy calls no mail outgoing: policy not reloaded")
rewrite_policy("# emptied\n")
expect_logged(dir .. "/policy: the new policy has no footer set: policy not reloaded")
rewrite_policy("set a plain=a.txt\nset b plain=b.txt\noutgoing authenticated\ndefault none\n")
expect_logged(dir .. "/policy: the new policy has no rule that chooses a footer set: " ..
              "policy not reloaded")
footered(conn, "FOUR", "<alice@a.example>", "\r\n-- \r\nfooter of b.example\r\n")

-- The footers are chosen at the message's data: a reload while the message
-- is being sent takes effect at the next one.
envelope(conn, "FIVE", "<alice@a.example>", {"<carol@c.example>"}, "alice")
check(mt.data(conn) == nil, "data failed")
check(mt.getreply(conn) == SMFIR_CONTINUE, "FIVE not taken at its data")
rewrite_policy("set a plain=a.txt\nsender a.example a\noutgoing authenticated\n")
expect_logged(dir .. "/policy: policy reloaded")
start_message(conn, "FIVE", {{"Subject", " FIVE"}}, true)
send_body(conn, {"hello\r\n"})
end_message(conn, SMFIR_CONTINUE)
check(mt.eom_check(conn, MT_BODYCHANGE, "hello\r\n\r\n-- \r\nfooter of b.example\r\n"),
      "FIVE did not keep the footers of its data")
footered(conn, "SIX", "<alice@a.example>", "\r\n-- \r\nfooter of a.example\r\n")
mt.disconnect(conn)

-- Without a signal: a changed file is read at a connection's start once it
-- has stopped changing (the same for two seconds), looked at once a second
-- at most.
rewrite_policy("set b plain=b.txt\nsender a.example b\noutgoing authenticated\n", true)
mt.sleep(1.1)
conn = connection("198.51.100.9")
footered(conn, "SEVEN", "<alice@a.example>", "\r\n-- \r\nfooter of a.example\r\n")
mt.disconnect(conn)
mt.sleep(2.1)
conn = connection("198.51.100.9")
footered(conn, "EIGHT", "<alice@a.example>", "\r\n-- \r\nfooter of b.example\r\n")
mt.disconnect(conn)

-- SIGUSR1 while the file is rewritten in place: the reload waits for it to
-- be quiet and reads it whole.  The connection is opened first, so that
-- only the signal reads the file.
conn = connection("198.51.100.9")
local f = io.open(dir .. "/policy", "w")
f:write("set a plain=a.txt\nsender a.exa")
f:flush()
check(os.execute("kill -USR1 " .. pid), "cannot signal the milter")
mt.sleep(0.5)
f:write("mple a\noutgoing authenticated\n")
f:close()
mt.sleep(3)
footered(conn, "NINE", "<alice@a.example>", "\r\n-- \r\nfooter of a.example\r\n")
mt.disconnect(conn)
