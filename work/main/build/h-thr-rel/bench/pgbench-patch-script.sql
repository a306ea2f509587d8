-- PATCH /api/nps/{produto}/{id} with {"nota":N}: the table script, then the update with the
-- score given, no justification (NULL) and finalizar false. Run with -M simple -D ids=N.
\set k 100000000000 + random(1, :ids)
\set nota random(1, 10)
CREATE TABLE IF NOT EXISTS nps_bench ( id uuid PRIMARY KEY DEFAULT gen_random_uuid(), inquilino_codigo text NOT NULL, inquilino_nome text NOT NULL, usuario_codigo text, usuario_nome text NOT NULL, usuario_email text, usuario_telefone text, status text NOT NULL CHECK (status IN ('pedido','respondido')), pedido_criado_em timestamptz NOT NULL DEFAULT now(), respondido_em timestamptz NULL, atualizado_em timestamptz NOT NULL DEFAULT now(), nota int NULL CHECK (nota BETWEEN 1 AND 10), justificativa text NULL, valida bool NOT NULL DEFAULT true, origem text NOT NULL DEFAULT 'widget_iframe', user_agent text NULL, ip_hash text NULL )\;
ALTER TABLE nps_bench ADD COLUMN IF NOT EXISTS usuario_codigo text\;
CREATE INDEX IF NOT EXISTS idx_nps_resp_recente_nps_bench ON nps_bench (inquilino_codigo, usuario_codigo, respondido_em DESC) WHERE status='respondido' AND valida=true\;
CREATE INDEX IF NOT EXISTS idx_nps_pedido_aberto_nps_bench ON nps_bench (inquilino_codigo, usuario_codigo, pedido_criado_em DESC) WHERE status='pedido';
UPDATE nps_bench SET nota = COALESCE(:nota, nota), justificativa = COALESCE(NULL, justificativa), status = CASE WHEN false THEN 'respondido' ELSE status END, respondido_em = CASE WHEN false THEN COALESCE(respondido_em, now()) ELSE respondido_em END, atualizado_em = now() WHERE id='00000000-0000-4000-8000-:k';
