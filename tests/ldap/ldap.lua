-- milter options: -c policy
-- Run by ldap_test.sh, which starts slapd and writes ldap.d/ (the policy
-- with the LDAP URL, the footer, slapd's process ID).  Sets "fill" and
-- "defer" keep answers for 2 s; "defer" defers what it cannot tell.
dofile(here .. "/common.lua")

local slapd = io.open(spool .. "/../slapd.pid"):read("l")  -- copied beside the spool

-- now - the time in seconds, to the millisecond
function now()
  local date = io.popen("date +%s.%N")
  local t = tonumber(date:read("l"))
  date:close()
  return t
end

-- sent - a message from sender (its From: header given) and the reply to
-- its end, with the time it took in seconds
function sent(id, sender, from, reply)
  local conn = connection("198.51.100.9")
  envelope(conn, id, sender, {"<carol@c.example>"}, "login")
  start_message(conn, id, {{"From", from}, {"Subject", " hi"}}, true)
  send_body(conn, {"hello\r\n"})
  local start = now()
  end_message(conn, reply)
  return conn, now() - start
end

-- footed - the message gets footer after its own text
function footed(id, sender, from, footer)
  local conn, took = sent(id, sender, from, SMFIR_CONTINUE)
  check(mt.eom_check(conn, MT_BODYCHANGE, "hello\r\n\r\n-- \r\n" .. footer),
        id .. " did not get its footer")
  mt.disconnect(conn)
  return took
end

local user1 = "User 1\r\nEngineer 1\r\nPhone: +1 555 0001\r\n"
footed("A1", "<user1@example.com>", " One <user1@example.com>", user1)
footed("A2", "<user500@example.com>", " <USER500@example.com>",
       "User 500\r\nEngineer 3\r\nPhone: +1 555 0500\r\n")
footed("A3", "<user1000@example.com>", " user1000@example.com",
       "User 1000\r\nEngineer 6\r\nPhone: +1 555 1000\r\n")
footed("A4", "<user1@example.com>", " One <user1@example.com>", user1)  -- from the cache

-- 1 000 messages from 100 senders through set "many", which keeps its
-- answers for the default 5 minutes: one search a sender (ldap_test.sh
-- counts them in slapd's log).
local conn = connection("198.51.100.9")
for i = 0, 999 do
  local user = 101 + i % 100
  local id = "M" .. i
  envelope(conn, id, "<list@example.net>", {"<carol@c.example>"}, "login")
  start_message(conn, id, {{"From", " <user" .. user .. "@example.com>"}}, true)
  send_body(conn, {"hello\r\n"})
  end_message(conn, SMFIR_CONTINUE)
  check(mt.eom_check(conn, MT_BODYCHANGE, "hello\r\n\r\n-- \r\nUser " .. user ..
                     "\r\nEngineer " .. user % 7 .. "\r\nPhone: +1 555 0" .. user .. "\r\n"),
        id .. " did not get its footer")
end
mt.disconnect(conn)

-- The cache time goes by and slapd stops answering: the lookup waits for
-- the timeout, then the last entry is used.
os.execute("sleep 3")
os.execute("kill -STOP " .. slapd)
local took = footed("B1", "<user1@example.com>", " One <user1@example.com>", user1)
check(took >= 1.9 and took <= 4, "the timeout took " .. took .. " s, not about 2")
expect_logged("directory not answering; the last entry it gave used")
-- Never seen: the built-in fields only (the display name).
footed("B2", "<user2@example.com>", " Two Zwei <user2@example.com>", "Two Zwei\r\n")
-- directory_failure=defer: deferred rather than filled half.
conn = sent("B3", "<user3@example.org>", " <user3@example.com>", SMFIR_REPLYCODE)
mt.disconnect(conn)

-- slapd gone, nothing listening: the cached entry at once.
os.execute("kill -KILL " .. slapd)
took = footed("C1", "<user1@example.com>", " One <user1@example.com>", user1)
check(took < 0.5, "with nothing listening the lookup took " .. took .. " s")
