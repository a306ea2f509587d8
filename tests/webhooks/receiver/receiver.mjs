// A webhook receiver for the tests. Every message's signature is verified with the reference
// library (standardwebhooks); each message received is appended, as one JSON line, to the
// --log file: {"id", "attempt", "at" (ms), "timestamp", "signature", "valid", "error", "status",
// "body"}.
//
// Behaviour, per message id (webhook-id), from the command line:
//   --fail N        answer the first N attempts of each message with 500
//   --delay-ms N    wait N ms before answering the first --slow attempts (default all)
//   --slow N
// Serves https with --cert and --key. Writes "listening on PORT" on standard error once ready.
//
// Usage: node receiver.mjs --port P --secret whsec_... --log FILE [options]
import { appendFileSync } from "node:fs";
import { readFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { parseArgs } from "node:util";
import { Webhook } from "standardwebhooks";

const { values: opts } = parseArgs({
  options: {
    port: { type: "string", default: "0" },
    host: { type: "string", default: "127.0.0.1" },
    secret: { type: "string" },
    log: { type: "string" },
    fail: { type: "string", default: "0" },
    "delay-ms": { type: "string", default: "0" },
    slow: { type: "string", default: "1000000" },
    cert: { type: "string" },
    key: { type: "string" },
  },
});

const verifier = new Webhook(opts.secret);
const attempts = new Map();
const fail = Number(opts.fail);
const delayMs = Number(opts["delay-ms"]);
const slow = Number(opts.slow);

function handle(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const payload = Buffer.concat(chunks).toString("utf8");
    const id = req.headers["webhook-id"] ?? "";
    const n = (attempts.get(id) ?? 0) + 1;
    attempts.set(id, n);
    let valid = false;
    let error = "";
    try {
      verifier.verify(payload, req.headers);
      valid = true;
    } catch (e) {
      error = String(e && e.message ? e.message : e);
    }
    const status = !valid ? 401 : n <= fail ? 500 : 204;
    const answer = () => {
      let body = null;
      try {
        body = JSON.parse(payload);
      } catch {}
      appendFileSync(
        opts.log,
        JSON.stringify({
          id,
          attempt: n,
          at: Date.now(),
          timestamp: req.headers["webhook-timestamp"] ?? "",
          signature: req.headers["webhook-signature"] ?? "",
          valid,
          error,
          status,
          body,
        }) + "\n",
      );
      res.writeHead(status);
      res.end();
    };
    if (delayMs > 0 && n <= slow) setTimeout(answer, delayMs);
    else answer();
  });
}

const server = opts.cert
  ? https.createServer({ cert: readFileSync(opts.cert), key: readFileSync(opts.key) }, handle)
  : http.createServer(handle);
server.keepAliveTimeout = 1000;
server.listen(Number(opts.port), opts.host, () => {
  process.stderr.write(`listening on ${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
