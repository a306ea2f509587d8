-- GET /nps/{produto}/{id}/form for requests that exist (ids from NPS_BENCH_IDS), as a browser
-- asks for it: with Accept-Encoding gzip, so the page goes through the response compression.
-- Expected reply: 200 with a non-empty HTML body.
local common = dofile((os.getenv("NPS_BENCH_DIR") or "bench") .. "/common.lua")

setup = common.setup
done = common.done

local produto = common.produto()
local ids
local n = 0
local headers = { ["Accept-Encoding"] = "gzip, deflate" }

function init()
  ids = common.read_ids()
  n = (thread_id * 131) % #ids
end

function request()
  n = n % #ids + 1
  return wrk.format("GET", "/nps/" .. produto .. "/" .. ids[n] .. "/form", headers)
end

function response(status, headers, body)
  local html = (headers["Content-Type"] or headers["content-type"] or ""):find("text/html", 1, true)
  common.expect(status == 200 and html and #body > 0, status, body)
end
