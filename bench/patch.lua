-- PATCH /api/nps/{produto}/{id} with partial saves {"nota":N} (N cycling 1..10) on requests that
-- exist (ids from NPS_BENCH_IDS), as the JSON API is called: no HX-Request header.
-- Expected reply: 200 {"ok":true}.
local common = dofile((os.getenv("NPS_BENCH_DIR") or "bench") .. "/common.lua")

setup = common.setup
done = common.done

local produto = common.produto()
local ids
local n = 0
local headers = { ["Content-Type"] = "application/json" }

function init()
  ids = common.read_ids()
  n = (thread_id * 131) % #ids
end

function request()
  n = n % #ids + 1
  local body = string.format('{"nota":%d}', n % 10 + 1)
  return wrk.format("PATCH", "/api/nps/" .. produto .. "/" .. ids[n], headers, body)
end

function response(status, _, body)
  common.expect(status == 200 and body == '{"ok":true}\n', status, body)
end
