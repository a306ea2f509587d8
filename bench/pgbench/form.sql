-- GET /nps/{produto}/{id}/form: the table script, then the read of one seeded request by id
-- (ids 00000000-0000-4000-8000-1000000000001 ..., see seed.sql). Run with -M simple -D ids=N.
\set k 100000000000 + random(1, :ids)
--@table-script
--@statement GetRegistro '00000000-0000-4000-8000-:k'
