-- PATCH /api/nps/{produto}/{id} with {"nota":N}: the table script, then the update with the
-- score given, no justification (NULL) and finalizar false. Run with -M simple -D ids=N.
\set k 100000000000 + random(1, :ids)
\set nota random(1, 10)
UPDATE nps_bench SET nota = COALESCE(:nota, nota), justificativa = COALESCE(NULL, justificativa), status = CASE WHEN false THEN 'respondido' ELSE status END, respondido_em = CASE WHEN false THEN COALESCE(respondido_em, now()) ELSE respondido_em END, atualizado_em = now() WHERE id='00000000-0000-4000-8000-:k';
