-- One whole survey (four HTTP requests): ask (table script, both checks, insert), form (table
-- script, read), save {"nota":N} with HX-Request (table script, update, read back) and finish
-- {"finalizar":true} with HX-Request (table script, update, read back).
-- Run with -M simple -D run=TAG -D n=0.
\set n :n + 1
\set nota random(1, 10)
SELECT 1 FROM nps_bench WHERE inquilino_codigo='pc:run-:client_id' AND usuario_codigo='u:n' AND status='respondido' AND valida=true AND respondido_em >= now() - interval '45 days' LIMIT 1;
SELECT 1 FROM nps_bench WHERE inquilino_codigo='pc:run-:client_id' AND usuario_codigo='u:n' AND status='pedido' AND pedido_criado_em >= now() - interval '10 days' LIMIT 1;
INSERT INTO nps_bench ( inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, usuario_email, usuario_telefone, status, origem, user_agent, ip_hash ) VALUES ('pc:run-:client_id','Inquilino Bench','u:n','Usuario Bench','bench@example.com','','pedido','widget_iframe','','12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0') RETURNING id \gset
SELECT id, status, nota, justificativa, pedido_criado_em, respondido_em FROM nps_bench WHERE id=':id';
UPDATE nps_bench SET nota = COALESCE(:nota, nota), justificativa = COALESCE(NULL, justificativa), status = CASE WHEN false THEN 'respondido' ELSE status END, respondido_em = CASE WHEN false THEN COALESCE(respondido_em, now()) ELSE respondido_em END, atualizado_em = now() WHERE id=':id';
SELECT id, status, nota, justificativa, pedido_criado_em, respondido_em FROM nps_bench WHERE id=':id';
UPDATE nps_bench SET nota = COALESCE(NULL, nota), justificativa = COALESCE(NULL, justificativa), status = CASE WHEN true THEN 'respondido' ELSE status END, respondido_em = CASE WHEN true THEN COALESCE(respondido_em, now()) ELSE respondido_em END, atualizado_em = now() WHERE id=':id';
SELECT id, status, nota, justificativa, pedido_criado_em, respondido_em FROM nps_bench WHERE id=':id';
