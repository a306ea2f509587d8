-- Rows the form, answer and refusing scenarios need before they start (psql, with -v ids=N
-- -v users=M): N open requests of tenant "seed" with fixed ids 00000000-0000-4000-8000-1000000000001
-- and up, so that wrk (ids file) and pgbench (computed ids) read the same rows; and one open
-- request for each user u1..uM of tenant "open". Columns as the service's insert fills them.
-- The table must exist (run the table script first). Running it again adds nothing.
INSERT INTO nps_bench ( id, inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, usuario_email, usuario_telefone, status, origem, user_agent, ip_hash )
SELECT ('00000000-0000-4000-8000-' || (100000000000 + g))::uuid, 'seed', 'Inquilino Bench', 'u' || g, 'Usuario Bench', 'bench@example.com', '', 'pedido', 'widget_iframe', '', '12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0'
FROM generate_series(1, :ids) AS g
ON CONFLICT (id) DO NOTHING;

INSERT INTO nps_bench ( inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, usuario_email, usuario_telefone, status, origem, user_agent, ip_hash )
SELECT 'open', 'Inquilino Bench', 'u' || g, 'Usuario Bench', 'bench@example.com', '', 'pedido', 'widget_iframe', '', '12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0'
FROM generate_series(1, :users) AS g
WHERE NOT EXISTS (SELECT 1 FROM nps_bench WHERE inquilino_codigo = 'open' AND usuario_codigo = 'u' || g AND status = 'pedido');

SELECT id FROM nps_bench WHERE inquilino_codigo = 'seed' ORDER BY id;
