-- POST /api/nps/pedido on the granting path: every request names a tenant and user never seen
-- before (thread number, run tag and a per-thread counter), so both history checks find nothing
-- and the service inserts a row. Expected reply: 200 {"pode_abrir":true,"id":...}.
local common = dofile((os.getenv("NPS_BENCH_DIR") or "bench") .. "/common.lua")

setup = common.setup
done = common.done

local produto = common.produto()
local run = common.run_tag()
local headers = { ["Content-Type"] = "application/json" }
local n = 0

function request()
  n = n + 1
  local body = string.format(
    '{"produto_nome":"%s","inquilino_codigo":"g%s-%d","inquilino_nome":"Inquilino Bench",' ..
    '"usuario_codigo":"u%d","usuario_nome":"Usuario Bench","usuario_email":"bench@example.com"}',
    produto, run, thread_id, n)
  return wrk.format("POST", "/api/nps/pedido", headers, body)
end

function response(status, _, body)
  common.expect(status == 200 and body:find('"pode_abrir":true', 1, true), status, body)
end
