-- PATCH /api/nps/{produto}/{id} with {"nota":N}: the table script, then the update with the
-- score given, no justification (NULL) and finalizar false. Run with -M simple -D ids=N.
\set k 100000000000 + random(1, :ids)
\set nota random(1, 10)
--@table-script
--@statement PatchRegistro '00000000-0000-4000-8000-:k' :nota NULL false
