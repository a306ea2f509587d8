-- POST /api/nps/pedido, granting path: the table script, both history checks (no row), then in
-- one transaction the user's lock, both checks again and the insert.
-- Tenant pg<run>-<client>, user u<n> with n counting per client: every transaction a new user.
-- Run with -M simple -D run=TAG -D n=0; scripts/bench puts the table script at the marker.
\set n :n + 1
--@table-script
--@statement HasRespostaValidaRecente 'pg:run-:client_id' 'u:n'
--@statement HasPedidoEmAbertoRecente 'pg:run-:client_id' 'u:n'
BEGIN;
--@statement LockGrant hashtextextended('pg:run-:client_id/u:n',0)
--@statement HasRespostaValidaRecente 'pg:run-:client_id' 'u:n'
--@statement HasPedidoEmAbertoRecente 'pg:run-:client_id' 'u:n'
--@statement CreatePedido 'pg:run-:client_id' 'Inquilino Bench' 'u:n' 'Usuario Bench' 'bench@example.com' '' '' '12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0'
COMMIT;
