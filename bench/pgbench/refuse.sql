-- POST /api/nps/pedido, refusing path: the table script, the first history check (no row), the
-- second (finds the open request seeded for tenant "open", users u1..u<users>); no insert.
-- Run with -M simple -D users=N.
\set u random(1, :users)
--@table-script
--@statement HasRespostaValidaRecente 'open' 'u:u'
--@statement HasPedidoEmAbertoRecente 'open' 'u:u'
