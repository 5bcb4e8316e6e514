-- wrk script: cycles through a mix of static files, rendered pages and
-- missing files, and counts the answers by status.
-- Each line of the paths file is "<expected status> <path>".
local paths = {}
local expected = {}
local threads = {}

local function load_paths()
  local file = assert(io.open(os.getenv("QIM_LOAD_PATHS"), "r"))
  for line in file:lines() do
    local status, path = line:match("^(%d+)%s+(%S+)$")
    if status then
      table.insert(paths, path)
      table.insert(expected, tonumber(status))
    end
  end
  file:close()
end

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  load_paths()
  statuses = {}
  empty_ok = 0
  sent = 0
end

function request()
  sent = sent + 1
  return wrk.format("GET", paths[(sent % #paths) + 1])
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status == 200 and (body == nil or #body == 0) then
    empty_ok = empty_ok + 1
  end
end

function done(summary, latency, requests)
  local total = {}
  local empty = 0
  local requests_sent = 0
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do
      total[status] = (total[status] or 0) + count
    end
    empty = empty + thread:get("empty_ok")
    requests_sent = requests_sent + thread:get("sent")
  end
  for status, count in pairs(total) do
    io.write(string.format("status %d %d\n", status, count))
  end
  io.write(string.format("empty_ok %d\n", empty))
  io.write(string.format("sent %d\n", requests_sent))
end
