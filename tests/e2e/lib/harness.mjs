// What every browser test needs: the real server binary on a free loopback port, Debian's
// Chromium driven through playwright-core, PostgreSQL checks through psql, and screenshots.
//
// Environment:
//   NPS_SERVER_BINARY      the server to run (required)
//   NPS_ROOT               the repository root, the server's working directory (required)
//   NPS_TEST_DATABASE_URL  the database the server uses and the checks read (required)
//   CHROMIUM_PATH          the browser; `chromium` on PATH when unset
//   NPS_E2E_SCREENSHOTS    where screenshots go; NPS_ROOT/build/e2e-screenshots when unset
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kStartTimeoutMs = 30_000;
const kStopTimeoutMs = 15_000;
const kActionTimeoutMs = 20_000;

// Chromium's own flags for a quiet, hermetic run: no network of its own, no first-run pages.
const kChromiumArgs = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: the browser tests need it (see tests/e2e/lib/harness.mjs)`);
  return value;
}

// A lower-case name that no other run uses, valid as a product name and as a table suffix.
export function uniqueName(prefix) {
  return `${prefix}_${process.pid}_${crypto.randomBytes(4).toString('hex')}`;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The server logs "listening on" just before it binds, so the first connection may still be
// refused: retry only that until /healthz answers.
async function waitHealthy(baseUrl, exited) {
  for (;;) {
    if (exited.value) throw new Error('the server exited before it answered /healthz');
    try {
      const reply = await fetch(`${baseUrl}/healthz`);
      await reply.arrayBuffer();
      if (reply.ok) return;
      throw new Error(`/healthz answered ${reply.status}`);
    } catch (err) {
      if (err?.cause?.code !== 'ECONNREFUSED') throw err;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

// Starts the server and resolves once it serves. stop() sends SIGTERM and rejects unless the
// process ends cleanly (status 0): a sanitizer report or a crash fails the test file.
// `env` adds variables to the server's environment (PAINEL_CHAVES, say).
export async function startServer({ env = {} } = {}) {
  const binary = requireEnv('NPS_SERVER_BINARY');
  const root = requireEnv('NPS_ROOT');
  const databaseUrl = requireEnv('NPS_TEST_DATABASE_URL');
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  const child = spawn(binary, [], {
    cwd: root,
    env: { ...process.env, ...env, DATABASE_URL: databaseUrl, ADDR: addr },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  const exited = { value: false };
  const exit = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited.value = true;
      resolve({ code, signal });
    });
  });
  child.stdout.resume();
  const listening = new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (stderr.includes('listening on')) resolve();
    });
    child.once('error', reject);
    exit.then(({ code, signal }) =>
      reject(new Error(`server exited (status ${code}, signal ${signal}) before listening:\n${stderr}`)));
  });
  const baseUrl = `http://${addr}`;
  try {
    await withTimeout(listening, kStartTimeoutMs, `"listening on" from ${binary}`);
    await withTimeout(waitHealthy(baseUrl, exited), kStartTimeoutMs, `${baseUrl}/healthz`);
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }
  return {
    baseUrl,
    stderr: () => stderr,
    async stop() {
      if (!exited.value) child.kill('SIGTERM');
      let result;
      try {
        result = await withTimeout(exit, kStopTimeoutMs, 'server shutdown after SIGTERM');
      } catch (err) {
        child.kill('SIGKILL');
        throw new Error(`${err.message}\n${stderr}`);
      }
      if (result.code !== 0) {
        throw new Error(`server ended with status ${result.code} (signal ${result.signal}):\n${stderr}`);
      }
    },
  };
}

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error('chromium not found: install it with scripts/setup --browser or set CHROMIUM_PATH');
}

// A headless Chromium with a fresh profile directory, removed again by close().
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nps-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: kChromiumArgs,
    locale: 'pt-BR',
    viewport: { width: 1024, height: 800 },
    timeout: kStartTimeoutMs,
  });
  context.setDefaultTimeout(kActionTimeoutMs);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new tab that records what must never happen on the form: uncaught script errors, dialogs
// (an injected alert), and content-security-policy violations.
export async function newPage(context) {
  const page = await context.newPage();
  const problems = { pageErrors: [], dialogs: [], cspViolations: [] };
  page.on('pageerror', (err) => problems.pageErrors.push(String(err)));
  page.on('dialog', (dialog) => {
    problems.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && message.text().includes('Content Security Policy')) {
      problems.cspViolations.push(message.text());
    }
  });
  return { page, problems };
}

// The server, a browser and the helpers one test file needs, torn down together.
export async function startEnvironment(options = {}) {
  const server = await startServer(options);
  let browser;
  try {
    browser = await launchBrowser();
  } catch (err) {
    await server.stop().catch(() => {});
    throw err;
  }
  return {
    baseUrl: server.baseUrl,
    serverStderr: server.stderr,
    newPage: () => newPage(browser.context),
    async stop() {
      try {
        await browser.close();
      } finally {
        await server.stop();
      }
    },
  };
}

// Runs `sql` through psql with psql variables (use them as :'name' in the text, which psql
// quotes as a literal) and returns the first column of the first row parsed as JSON, or null
// when there is no row. Write queries as `select row_to_json(r) from (...) r`.
export function psqlJson(sql, vars = {}) {
  const args = [requireEnv('NPS_TEST_DATABASE_URL'), '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1'];
  for (const [name, value] of Object.entries(vars)) args.push('-v', `${name}=${value}`);
  const out = execFileSync('psql', [...args, '-f', '-'], { input: sql, encoding: 'utf8' }).trim();
  if (out === '') return null;
  return JSON.parse(out.split('\n')[0]);
}

// The stored row of one survey request, with the columns the form writes.
export function readRegistro(produto, id) {
  return psqlJson(
    `select row_to_json(r) from (
       select status, nota, justificativa, respondido_em::text as respondido_em,
              atualizado_em::text as atualizado_em, origem
         from nps_${produto} where id = :'id') r`,
    { id });
}

export function deleteRegistro(produto, id) {
  psqlJson(`delete from nps_${produto} where id = :'id'`, { id });
}

// Records a survey request through the public endpoint, as a host would.
export async function createPedido(baseUrl, { produto, inquilino = 't1', usuario = 'u1' }) {
  const reply = await fetch(`${baseUrl}/api/nps/pedido`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      produto_nome: produto,
      inquilino_codigo: inquilino,
      inquilino_nome: `Inquilino ${inquilino}`,
      usuario_codigo: usuario,
      usuario_nome: `Usuária ${usuario}`,
    }),
  });
  const body = await reply.json();
  if (!reply.ok || !body.pode_abrir) {
    throw new Error(`pedido for ${produto}/${inquilino}/${usuario} refused: ${reply.status} ${JSON.stringify(body)}`);
  }
  return body.id;
}

export function formUrl(baseUrl, produtoSegment, id) {
  return `${baseUrl}/nps/${encodeURIComponent(produtoSegment)}/${encodeURIComponent(id)}/form`;
}

// The whole page, or with { fullPage: false } what the viewport shows (for a page with a fixed
// survey window over it).
export async function screenshot(page, name, { fullPage = true } = {}) {
  const dir = process.env.NPS_E2E_SCREENSHOTS ||
      path.join(requireEnv('NPS_ROOT'), 'build', 'e2e-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage });
}

// The two lines a host page includes, exactly as the README's "Add the survey to your product"
// gives them, with `baseUrl` as the service's address.
export function kitSnippet(baseUrl) {
  const readme = fs.readFileSync(path.join(requireEnv('NPS_ROOT'), 'README.md'), 'utf8');
  const section = readme.split('\n## Add the survey to your product\n')[1];
  if (!section) throw new Error('README.md has no section "Add the survey to your product"');
  const block = section.match(/```html\n([\s\S]*?)```/);
  if (!block) throw new Error('the README section has no html block');
  return block[1].replaceAll('https://SERVICE', baseUrl);
}

// The demo host page /teste.html as a host product on another site serves it: the kit and every
// request from the service at `baseUrl`, its policy widened to that address.
export function testePageFor(baseUrl) {
  const page = fs.readFileSync(path.join(requireEnv('NPS_ROOT'), 'web', 'static', 'teste.html'), 'utf8');
  const service = new URL(baseUrl).origin;
  const rewritten = page
    .replace('src="/static/nps/embed.js"', `src="${service}/static/nps/embed.js"`)
    .replace(/(script-src|connect-src|frame-src) 'self'/g, `$1 ${service}`);
  if (!rewritten.includes(`src="${service}/static/nps/embed.js"`)) throw new Error('teste.html does not load the kit');
  return rewritten;
}

// A site of another origin than the service (another port), serving `pages`: path -> HTML,
// with `policy`, when given, as their content security policy. `origin` is on the service's
// host name (the same site, another origin); `otherSite` names the same server by localhost,
// which is another site than 127.0.0.1 as well.
export async function startHostSite(pages, policy) {
  const server = http.createServer((request, reply) => {
    const page = pages[new URL(request.url, 'http://x').pathname];
    if (page === undefined) {
      reply.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': 'text/html; charset=utf-8' };
    if (policy) headers['Content-Security-Policy'] = policy;
    reply.writeHead(200, headers);
    reply.end(page);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    otherSite: `http://localhost:${server.address().port}`,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

const kAxeSource = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// The accessibility checker's violations in `where` (a page or a frame), each as
// "rule: target, ...". It is evaluated through the browser's debugging channel, which the
// page's content security policy does not govern. Frames inside are checked on their own.
export async function axeViolations(where) {
  await where.evaluate(kAxeSource);
  const violations = await where.evaluate(async () => (await window.axe.run(document, {
    resultTypes: ['violations'],
    iframes: false,
  })).violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  return violations;
}

// Runs `action` and resolves once the PATCH it causes has been answered and the form has taken
// the reply in (no save running or queued). `where` is the page or the form's frame. `carries`
// picks the awaited save by its JSON body, for actions that may cause more than one.
export async function expectSave(page, where, action, carries = () => true) {
  const answered = page.waitForResponse((response) => {
    const request = response.request();
    return request.method() === 'PATCH' && response.url().includes('/api/nps/') &&
        carries(request.postDataJSON() ?? {});
  });
  await action();
  const response = await answered;
  await where.waitForSelector('#nps-root:not([data-estado="salvando"]):not([data-estado="pronto"])');
  return response;
}
