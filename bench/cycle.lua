-- The whole survey of one user, as the host and the form page drive it: ask (POST pedido for a
-- new user), open the form (GET .../form), save a score (PATCH {"nota":N}) and finish (PATCH
-- {"finalizar":true}); then the next user. The two saves carry HX-Request: true and accept gzip,
-- as the page's script sends them, so each is answered with the re-rendered fragment.
--
-- wrk does not say which connection a reply belongs to, so the state machine lives in the
-- thread: run this scenario with as many threads as connections (one connection per thread),
-- which makes every reply the answer to the thread's last request.
local common = dofile((os.getenv("NPS_BENCH_DIR") or "bench") .. "/common.lua")

setup = common.setup
done = common.done

local produto = common.produto()
local run = common.run_tag()
local json = { ["Content-Type"] = "application/json" }
local page = { ["Accept-Encoding"] = "gzip, deflate" }
local fragment = {
  ["Content-Type"] = "application/json", ["HX-Request"] = "true", ["Accept-Encoding"] = "gzip, deflate",
}

local step = "ask" -- ask -> form -> save -> finish -> ask
local user = 0
local id = nil

function request()
  if step == "ask" then
    user = user + 1
    local body = string.format(
      '{"produto_nome":"%s","inquilino_codigo":"c%s-%d","inquilino_nome":"Inquilino Bench",' ..
      '"usuario_codigo":"u%d","usuario_nome":"Usuario Bench","usuario_email":"bench@example.com"}',
      produto, run, thread_id, user)
    return wrk.format("POST", "/api/nps/pedido", json, body)
  elseif step == "form" then
    return wrk.format("GET", "/nps/" .. produto .. "/" .. id .. "/form", page)
  elseif step == "save" then
    local body = string.format('{"nota":%d}', user % 10 + 1)
    return wrk.format("PATCH", "/api/nps/" .. produto .. "/" .. id, fragment, body)
  else
    return wrk.format("PATCH", "/api/nps/" .. produto .. "/" .. id, fragment, '{"finalizar":true}')
  end
end

-- Header names as received: a proxy in between (HAProxy) may send them in lower case.
local function html(status, headers)
  local type = headers["Content-Type"] or headers["content-type"] or ""
  return status == 200 and type:find("text/html", 1, true)
end

-- A reply that is not the expected one is counted and the cycle starts again with a new user.
function response(status, headers, body)
  if step == "ask" then
    id = status == 200 and body:match('"pode_abrir":true,"id":"([0-9a-f-]+)"')
    if id then step = "form" else common.unexpected_reply(status, body) end
    return
  end
  if not html(status, headers) then
    common.unexpected_reply(status, body)
    step = "ask"
    return
  end
  if step == "form" then
    step = "save"
  elseif step == "save" then
    step = "finish"
  else
    cycles = cycles + 1
    step = "ask"
  end
end
