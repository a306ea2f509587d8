-- GET /healthz, the request wrk builds itself (no request or response hook, so the load
-- generator stays as cheap as possible); only the result line is added. Also used against nginx.
local common = dofile((os.getenv("NPS_BENCH_DIR") or "bench") .. "/common.lua")

setup = common.setup
done = common.done
