-- POST /api/nps/pedido, refusing path: the table script, the first history check (no row), the
-- second (finds the open request seeded for tenant "open", users u1..u<users>); no insert.
-- Run with -M simple -D users=N.
\set u random(1, :users)
SELECT 1 FROM nps_bench WHERE inquilino_codigo='open' AND usuario_codigo='u:u' AND status='respondido' AND valida=true AND respondido_em >= now() - interval '45 days' LIMIT 1;
SELECT 1 FROM nps_bench WHERE inquilino_codigo='open' AND usuario_codigo='u:u' AND status='pedido' AND pedido_criado_em >= now() - interval '10 days' LIMIT 1;
