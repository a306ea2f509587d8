// Benchmark: the time from NPS.pedir on a host page of another site (localhost framing the
// service on 127.0.0.1) until the kit's "aberto" event, when the window is on screen, at
// 1280x800 and 375x667 in Chromium. Each run is a fresh page and a new user, so it measures the
// grant, the form page, its style and script from the browser's cache after the first run, the
// form's first layout and the window's placement. Prints the median, the 90th percentile and
// the worst of each size as a markdown table.
//
// Usage (from the repository root, with the variables lib/harness.mjs reads):
//   NPS_SERVER_BINARY=build/release/nps-server NPS_ROOT=$PWD NPS_TEST_DATABASE_URL=postgres://... \
//     node tests/e2e/bench/time_to_visible.mjs [runs per size, default 30]
import { kitSnippet, startEnvironment, startHostSite, uniqueName } from '../lib/harness.mjs';

const runs = Number(process.argv[2] || 30);
const kSizes = [
  { name: '1280x800', width: 1280, height: 800 },
  { name: '375x667', width: 375, height: 667 },
];

const env = await startEnvironment();
const pages = {};
const host = await startHostSite(pages);
pages['/'] = `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Anfitrião</title>
${kitSnippet(env.baseUrl)}</head><body><h1>Anfitrião</h1></body></html>`;
const produto = uniqueName('bench_visivel');
let user = 0;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const rows = [];
try {
  for (const size of kSizes) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const { page } = await env.newPage();
      await page.setViewportSize({ width: size.width, height: size.height });
      await page.goto(`${host.otherSite}/`);
      const ms = await page.evaluate((dados) => new Promise((resolve, reject) => {
        const start = performance.now();
        NPS.on('aberto', () => resolve(performance.now() - start));
        NPS.on('erro', (e) => reject(new Error(e.motivo)));
        NPS.pedir(dados, {}).then((r) => { if (!r.pode_abrir) reject(new Error(r.motivo)); }, reject);
      }), {
        produto_nome: produto, inquilino_codigo: 't', inquilino_nome: 'T',
        usuario_codigo: `u${user++}`, usuario_nome: 'U',
      });
      times.push(ms);
      await page.close();
    }
    times.sort((a, b) => a - b);
    rows.push(`| ${size.name} | ${runs} | ${quantile(times, 0.5).toFixed(0)} | ${quantile(times, 0.9).toFixed(0)} | ${times.at(-1).toFixed(0)} |`);
  }
} finally {
  await host.close();
  await env.stop();
}
console.log('| viewport | runs | median ms | p90 ms | worst ms |');
console.log('|---|---|---|---|---|');
for (const row of rows) console.log(row);
