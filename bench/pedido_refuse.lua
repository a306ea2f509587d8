-- POST /api/nps/pedido on the refusing path: the users of tenant "open" (u1 .. uNPS_BENCH_USERS)
-- each hold an open request made before the run, so the first history check finds nothing, the
-- second finds that request and nothing is inserted.
-- Expected reply: 200 {"pode_abrir":false,"motivo":"pedido_em_aberto"}.
local common = dofile((os.getenv("NPS_BENCH_DIR") or "bench") .. "/common.lua")

setup = common.setup
done = common.done

local produto = common.produto()
local users = tonumber(os.getenv("NPS_BENCH_USERS") or "1000")
local headers = { ["Content-Type"] = "application/json" }
local n = 0

function init()
  -- Threads start at different users so that they do not move through the list in step.
  n = (thread_id * 131) % users
end

function request()
  n = n % users + 1
  local body = string.format(
    '{"produto_nome":"%s","inquilino_codigo":"open","inquilino_nome":"Inquilino Bench",' ..
    '"usuario_codigo":"u%d","usuario_nome":"Usuario Bench","usuario_email":"bench@example.com"}',
    produto, n)
  return wrk.format("POST", "/api/nps/pedido", headers, body)
end

function response(status, _, body)
  common.expect(status == 200 and body:find('"motivo":"pedido_em_aberto"', 1, true), status, body)
end
