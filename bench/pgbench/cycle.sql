-- One whole survey (four HTTP requests): ask (table script, both checks, then in one transaction
-- the user's lock, both checks again and the insert), form (table
-- script, read), save {"nota":N} with HX-Request (table script, update, read back) and finish
-- {"finalizar":true} with HX-Request (table script, update, read back).
-- Run with -M simple -D run=TAG -D n=0.
\set n :n + 1
\set nota random(1, 10)
--@table-script
--@statement HasRespostaValidaRecente 'pc:run-:client_id' 'u:n'
--@statement HasPedidoEmAbertoRecente 'pc:run-:client_id' 'u:n'
BEGIN;
--@statement LockGrant hashtextextended('pc:run-:client_id/u:n',0)
--@statement HasRespostaValidaRecente 'pc:run-:client_id' 'u:n'
--@statement HasPedidoEmAbertoRecente 'pc:run-:client_id' 'u:n'
--@statement CreatePedido 'pc:run-:client_id' 'Inquilino Bench' 'u:n' 'Usuario Bench' 'bench@example.com' '' '' '12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0' \gset
COMMIT;
--@table-script
--@statement GetRegistro ':id'
--@table-script
--@statement PatchRegistro ':id' :nota NULL false
--@statement GetRegistro ':id'
--@table-script
--@statement PatchRegistro ':id' NULL NULL true
--@statement GetRegistro ':id'
