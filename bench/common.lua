-- Plumbing shared by the load scenarios (loaded with dofile by each scenario, once per wrk
-- thread): thread numbering, a count of replies that did not answer as the scenario expects
-- (with the first one kept as a sample), and the one result line that scripts/bench reads.
--
-- Environment, all optional:
--   NPS_BENCH_DIR      folder of these scripts (default "bench", relative to the working dir)
--   NPS_BENCH_RUN      a tag unique to this wrk run, so generated codes never repeat across runs
--   NPS_BENCH_PRODUTO  product name of the scenarios (default "bench", table nps_bench)
--   NPS_BENCH_IDS      file with one request id a line (form and answer scenarios)

local M = {}

local threads = {}

-- Runs in wrk's main Lua state, before the thread's own init: gives every thread a number.
function M.setup(thread)
  table.insert(threads, thread)
  thread:set("thread_id", #threads)
  thread:set("unexpected", 0)
  thread:set("cycles", 0)
  thread:set("sample", "")
end

function M.produto()
  return os.getenv("NPS_BENCH_PRODUTO") or "bench"
end

function M.run_tag()
  return os.getenv("NPS_BENCH_RUN") or tostring(os.time())
end

-- One id a line; blank lines are skipped. An unreadable or empty file stops the run at once,
-- since every request would otherwise miss.
function M.read_ids()
  local path = os.getenv("NPS_BENCH_IDS") or ""
  local file = io.open(path, "r")
  if not file then error("cannot open NPS_BENCH_IDS file '" .. path .. "'") end
  local ids = {}
  for line in file:lines() do
    if line:match("%S") then table.insert(ids, line) end
  end
  file:close()
  if #ids == 0 then error("NPS_BENCH_IDS file '" .. path .. "' holds no ids") end
  return ids
end

-- Records a reply that the scenario did not expect. Runs in the thread's state; the counters are
-- that thread's globals, read back in done().
function M.unexpected_reply(status, body)
  unexpected = unexpected + 1
  if sample == "" then
    sample = string.format("status %d: %s", status, (body or ""):sub(1, 200))
  end
end

function M.expect(ok, status, body)
  if not ok then M.unexpected_reply(status, body) end
end

-- Runs in the main state after the run: one line of key=value pairs for scripts/bench, then the
-- first unexpected reply of any thread, if there was one.
function M.done(summary, latency, requests)
  local unexpected_total, cycles_total, first_sample = 0, 0, ""
  for _, thread in ipairs(threads) do
    unexpected_total = unexpected_total + (thread:get("unexpected") or 0)
    cycles_total = cycles_total + (thread:get("cycles") or 0)
    local s = thread:get("sample") or ""
    if first_sample == "" and s ~= "" then first_sample = s end
  end
  local e = summary.errors
  io.write(string.format(
    "nps-bench requests=%d duration_us=%d non2xx=%d socket_errors=%d timeouts=%d " ..
    "p50_us=%d p99_us=%d unexpected=%d cycles=%d\n",
    summary.requests, summary.duration, e.status, e.connect + e.read + e.write, e.timeout,
    latency:percentile(50.0), latency:percentile(99.0), unexpected_total, cycles_total))
  if first_sample ~= "" then
    io.write("nps-bench sample=" .. first_sample:gsub("[\r\n]", " ") .. "\n")
  end
end

return M
