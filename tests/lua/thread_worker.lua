-- Worker side of the c.thread tests: runs in a worker's own engine, started
-- with {"subtype":"ut","action":"dofile","file":<this file>,"job":..,"reply_to":..}.
local thread = require "c.thread"
local cjson = require "cjson"
local socket = require "socket.core"

local jobs = {}

-- cjson decodes every number as a float; queue ids must be integers.
local function reply_to(m) return math.tointeger(m.reply_to) end

-- Reports what the worker engine saw, through the queue.
function jobs.report(m, received)
  thread.msgsend(reply_to(m), cjson.encode({
    received = received, self = thread.self(), tid = thread.gettid(),
    alive = thread.isalive(thread.self()), boot_tmppath = boot_args[1],
  }))
end

-- Blocks at a cancellation point until cancelled.
function jobs.block(m)
  thread.msgsend(reply_to(m), "blocked")
  while true do socket.sleep(0.01) end
end

-- Waits for a message of its own, then answers.
function jobs.echo(m)
  local me = thread.self()
  local text
  repeat
    text = thread.msgrecv(me)
    if not text then socket.sleep(0.005) end
  until text
  thread.msgsend(reply_to(m), "echo:" .. text)
end

function jobs.fail()
  error("worker failure on purpose")
end

return function(m, received) return jobs[m.job](m, received) end
