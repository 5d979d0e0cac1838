-- common.lua - what the milter's miltertest scripts share.  Globals from
-- run_miltertest.sh: sock, pid, spool, log, here.

function check(condition, what)
  if not condition then error(what, 2) end
end

-- connection - a new SMTP session, client information sent: from ip
-- (192.0.2.7) through the listener daemon_name (none)
function connection(ip, daemon_name)
  local conn = mt.connect(sock, 50, 0.1)
  check(conn ~= nil, "cannot connect to " .. sock)
  if daemon_name then mt.macro(conn, SMFIC_CONNECT, "{daemon_name}", daemon_name) end
  check(mt.conninfo(conn, "client.example.org", ip or "192.0.2.7") == nil, "conninfo failed")
  check(mt.getreply(conn) == SMFIR_CONTINUE, "connection not accepted")
  return conn
end

-- envelope - MAIL FROM sender (<bob@example.org>) with the queue ID and the
-- SASL login (none), then RCPT TO each of recipients ({<alice@example.org>})
function envelope(conn, id, sender, recipients, login)
  if login then
    check(mt.macro(conn, SMFIC_MAIL, "i", id, "{auth_authen}", login) == nil, "macro failed")
  else
    check(mt.macro(conn, SMFIC_MAIL, "i", id) == nil, "macro failed")
  end
  check(mt.mailfrom(conn, sender or "<bob@example.org>") == nil, "mailfrom failed")
  for _, recipient in ipairs(recipients or {"<alice@example.org>"}) do
    check(mt.rcptto(conn, recipient) == nil, "rcptto failed")
  end
end

-- start_message - envelope (unless given already) and header fields (values
-- as a server sends them with the blank after the colon), then the end of
-- the headers
function start_message(conn, id, fields, enveloped)
  if not enveloped then envelope(conn, id) end
  for _, field in ipairs(fields) do
    check(mt.header(conn, field[1], field[2]) == nil, "header failed")
    check(mt.getreply(conn) == SMFIR_CONTINUE, "header " .. field[1] .. " not taken")
  end
  check(mt.eoh(conn) == nil, "eoh failed")
  check(mt.getreply(conn) == SMFIR_CONTINUE, "end of headers not taken")
end

-- send_body - body pieces, each taken
function send_body(conn, pieces)
  for _, piece in ipairs(pieces) do
    check(mt.bodystring(conn, piece) == nil, "bodystring failed")
    check(mt.getreply(conn) == SMFIR_CONTINUE, "body piece not taken")
  end
end

-- end_message - the end of the message, expecting reply
function end_message(conn, reply)
  check(mt.eom(conn) == nil, "eom failed")
  local got = mt.getreply(conn)
  check(got == reply, "end of message: reply " .. tostring(got) .. ", expected " .. tostring(reply))
end

-- no_edits - nothing added, changed, removed or replaced
function no_edits(conn)
  check(not mt.eom_check(conn, MT_HDRADD), "a header was added")
  check(not mt.eom_check(conn, MT_HDRINSERT), "a header was inserted")
  check(not mt.eom_check(conn, MT_HDRCHANGE), "a header was changed")
  check(not mt.eom_check(conn, MT_HDRDELETE), "a header was removed")
  check(not mt.eom_check(conn, MT_BODYCHANGE), "the body was replaced")
end

-- eventually - condition() true within five seconds
function eventually(condition)
  for _ = 1, 100 do
    if condition() then return true end
    mt.sleep(0.05)
  end
  return false
end

-- spool_files - how many files in the spool directory the milter holds
-- open, and how many bytes they hold
function spool_files()
  local listing = io.popen("find /proc/" .. pid .. "/fd -lname '" .. spool .. "/*' " ..
                           "-exec stat -L -c %s {} + 2>/dev/null")
  local n, bytes = 0, 0
  for line in listing:lines() do
    n = n + 1
    bytes = bytes + tonumber(line)
  end
  listing:close()
  return n, bytes
end

-- expect_spool_files - within five seconds, n files open (any number when
-- n is nil) holding `bytes` bytes (any number when nil)
function expect_spool_files(n, bytes, when)
  local function now()
    local got_n, got_bytes = spool_files()
    return (n == nil or got_n == n) and (bytes == nil or got_bytes == bytes)
  end
  if not eventually(now) then
    local got_n, got_bytes = spool_files()
    error(when .. ": " .. got_n .. " spool files open holding " .. got_bytes .. " bytes", 2)
  end
end

-- logged - the milter's log has a line containing text, now
function logged(text)
  local f = io.open(log)
  local all = f:read("a")
  f:close()
  return all:find(text, 1, true) ~= nil
end

-- expect_logged - a line containing text within five seconds
function expect_logged(text)
  check(eventually(function() return logged(text) end), "no log line with: " .. text)
end

plain_footer = "\r\n-- \r\nplain footer\r\n"

-- near_limit_message - a message whose spool file (LF line ends) is `size`
-- bytes: its body one long line
function near_limit_message(conn, id, size)
  local subject = " near the limit"
  start_message(conn, id, {{"Subject", subject}})
  local line = string.rep("x", size - #("Subject:" .. subject .. "\n") - 2)
  send_body(conn, {line .. "\r\n"})
end
