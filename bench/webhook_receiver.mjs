// The benchmark's webhook receiver: answers every POST 204 at once and counts them (GET
// /count gives the number). No signature check: the benchmark measures delivery, the tests
// check signatures. Writes "listening on PORT" on standard error once ready.
// Usage: node bench/webhook_receiver.mjs PORT
import http from "node:http";

let received = 0;
const server = http.createServer((req, res) => {
  if (req.method === "GET") {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end(String(received));
    return;
  }
  req.resume();
  req.on("end", () => {
    received++;
    res.writeHead(204);
    res.end();
  });
});
server.listen(Number(process.argv[2]), "127.0.0.1", () => {
  process.stderr.write(`listening on ${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
