-- POST /api/nps/pedido, granting path: the table script, both history checks (no row), the insert.
-- Tenant pg<run>-<client>, user u<n> with n counting per client: every transaction a new user.
-- Run with -M simple -D run=TAG -D n=0; scripts/bench puts the table script at the marker.
\set n :n + 1
CREATE TABLE IF NOT EXISTS nps_bench ( id uuid PRIMARY KEY DEFAULT gen_random_uuid(), inquilino_codigo text NOT NULL, inquilino_nome text NOT NULL, usuario_codigo text, usuario_nome text NOT NULL, usuario_email text, usuario_telefone text, status text NOT NULL CHECK (status IN ('pedido','respondido')), pedido_criado_em timestamptz NOT NULL DEFAULT now(), respondido_em timestamptz NULL, atualizado_em timestamptz NOT NULL DEFAULT now(), nota int NULL CHECK (nota BETWEEN 1 AND 10), justificativa text NULL, valida bool NOT NULL DEFAULT true, origem text NOT NULL DEFAULT 'widget_iframe', user_agent text NULL, ip_hash text NULL )\;
ALTER TABLE nps_bench ADD COLUMN IF NOT EXISTS usuario_codigo text\;
CREATE INDEX IF NOT EXISTS idx_nps_resp_recente_nps_bench ON nps_bench (inquilino_codigo, usuario_codigo, respondido_em DESC) WHERE status='respondido' AND valida=true\;
CREATE INDEX IF NOT EXISTS idx_nps_pedido_aberto_nps_bench ON nps_bench (inquilino_codigo, usuario_codigo, pedido_criado_em DESC) WHERE status='pedido';
SELECT 1 FROM nps_bench WHERE inquilino_codigo='pg:run-:client_id' AND usuario_codigo='u:n' AND status='respondido' AND valida=true AND respondido_em >= now() - interval '45 days' LIMIT 1;
SELECT 1 FROM nps_bench WHERE inquilino_codigo='pg:run-:client_id' AND usuario_codigo='u:n' AND status='pedido' AND pedido_criado_em >= now() - interval '10 days' LIMIT 1;
INSERT INTO nps_bench ( inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, usuario_email, usuario_telefone, status, origem, user_agent, ip_hash ) VALUES ('pg:run-:client_id','Inquilino Bench','u:n','Usuario Bench','bench@example.com','','pedido','widget_iframe','','12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0') RETURNING id;
