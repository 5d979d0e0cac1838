-- memory.lua - messages to a milter short of memory (memory_test.sh): each
-- connection's replies are the usual ones (the footer placed) until the
-- first that is not, and that one is a temporary failure (or the connection
-- is dropped, by libmilter).  Prints "footered N, deferred M, dropped K".
-- Global: sock.
local footered, deferred, dropped = 0, 0, 0

local function fail(what)
  io.stderr:write("FAIL: ", what, "\n")
  os.exit(1)
end

-- step - a command sent and its reply read: true to go on, false when the
-- milter deferred (or refused) the message or connection
local function step(conn, sent, what)
  if sent ~= nil then  -- libmilter closed it: a mail server takes that as a temporary failure
    dropped = dropped + 1
    return false
  end
  local reply = mt.getreply(conn)
  if reply == SMFIR_CONTINUE then return true end
  if reply == SMFIR_TEMPFAIL or reply == SMFIR_REPLYCODE then
    deferred = deferred + 1
    return false
  end
  fail(what .. ": reply " .. tostring(reply))
end

-- Small: miltertest overruns a buffer of its own on a replaced body of some
-- kilobytes.
local body = string.rep("a line of the body, long enough to fill some memory\r\n", 10)

for i = 1, 6 do
  local conn = mt.connect(sock, 20, 0.1)
  if conn == nil then fail("cannot connect") end
  local id = "MEM" .. i
  if step(conn, mt.conninfo(conn, "client.example.org", "192.0.2.7"), id .. " connect") and
     step(conn, mt.macro(conn, SMFIC_MAIL, "i", id) or mt.mailfrom(conn, "<bob@example.org>"),
          id .. " mail") and
     step(conn, mt.rcptto(conn, "<alice@example.org>"), id .. " rcpt") and
     step(conn, mt.header(conn, "Subject", " short of memory"), id .. " header") and
     step(conn, mt.eoh(conn), id .. " eoh") and step(conn, mt.bodystring(conn, body), id .. " body") then
    if mt.eom(conn) ~= nil then fail(id .. " eom: the connection was lost") end
    local reply = mt.getreply(conn)
    if reply == SMFIR_CONTINUE then
      if not mt.eom_check(conn, MT_BODYCHANGE, body .. "\r\n-- \r\nfooter\r\n") then
        fail(id .. ": continued without its footer")
      end
      footered = footered + 1
    elseif reply == SMFIR_TEMPFAIL or reply == SMFIR_REPLYCODE then
      deferred = deferred + 1
    else
      fail(id .. " eom: reply " .. tostring(reply))
    end
  end
  pcall(mt.disconnect, conn)
end
print("footered " .. footered .. ", deferred " .. deferred .. ", dropped " .. dropped)
