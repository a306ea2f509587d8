// The integration kit as a host product uses it: a page of another site (localhost framing the
// service on 127.0.0.1) with
// the two lines of the README and a strict content security policy of its own. It asks with
// NPS.pedir, the survey opens in a window over the page, the answer is stored, and the page
// hears what happened. Refusals, rejected and unreachable requests, calls queued before the kit
// loaded, the keyboard paths and the layout at desktop and phone sizes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  createPedido, expectSave, formUrl, kitSnippet, readRegistro, screenshot, startEnvironment, startHostSite,
  uniqueName,
} from './lib/harness.mjs';

let env;
let host;
let produto;
// A product that verifies its users (NPS_VERIFICACAO), and the file that lists it.
let verificado;
let verificacaoFile;
const pages = {};
const kNoProblems = { pageErrors: [], dialogs: [], cspViolations: [] };
const kSizes = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 375, height: 667 },
];

// A host product's page: the kit's two lines, a button that asks, a place to mount the survey
// in, and a record of every event the kit fires. It allows nothing inline but its own scripts.
function hostPage(baseUrl) {
  return `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Produto anfitrião</title>
${kitSnippet(baseUrl)}
<script>
  window.eventos = [];
  ["aberto", "salvo", "finalizado", "fechado", "erro"].forEach(function (nome) {
    NPS.on(nome, function (e) { eventos.push({ nome: nome, dados: e }); });
  });
</script>
</head><body><main><h1>Produto anfitrião</h1><p>Um produto qualquer que mostra a pesquisa.</p>
<button type="button" id="abrir">Ajuda</button><div id="caixa"></div></main></body></html>`;
}

before(async () => {
  verificado = uniqueName('e2e_verificado');
  verificacaoFile = path.join(os.tmpdir(), uniqueName('nps-verificacao'));
  fs.writeFileSync(verificacaoFile, `${verificado} segredo-do-teste-do-kit-0123456789abcdef\n`);
  process.env.NPS_VERIFICACAO = verificacaoFile;
  env = await startEnvironment();
  produto = uniqueName('e2e_kit');
  const service = new URL(env.baseUrl).origin;
  pages['/'] = hostPage(env.baseUrl);
  host = await startHostSite(pages,
    `default-src 'none'; script-src ${service} 'unsafe-inline'; connect-src ${service}; ` +
    `frame-src ${service}; style-src 'none'; base-uri 'none'`);
  assert.notEqual(new URL(host.otherSite).hostname, new URL(service).hostname, 'the host is another site');
});
after(async () => {
  await host?.close();
  await env?.stop();
  if (verificacaoFile) fs.rmSync(verificacaoFile, { force: true });
});

const dadosDe = (usuario, extra = {}) => ({
  produto_nome: produto, inquilino_codigo: 'empresa-1', inquilino_nome: 'Empresa Um',
  usuario_codigo: usuario, usuario_nome: 'Joana Prado', ...extra,
});

// Opens the host page; `hold` delays the kit's script until release() is called.
async function openHost({ size = kSizes[0], hold = false } = {}) {
  const { page, problems } = await env.newPage();
  const warnings = [];
  page.on('console', (message) => { if (message.type() === 'warning') warnings.push(message.text()); });
  await page.setViewportSize({ width: size.width, height: size.height });
  let release = () => {};
  if (hold) {
    const gate = new Promise((resolve) => { release = resolve; });
    await page.route('**/static/nps/embed.js', async (route) => {
      await gate;
      await route.continue();
    });
  }
  // A held script holds the load event too.
  await page.goto(host.otherSite + '/', { waitUntil: hold ? 'domcontentloaded' : 'load' });
  return { page, problems, warnings, release };
}

// Asks through the kit; resolves with { reply } or { error } (the rejection's message).
const pedir = (page, dados, opcoes) => page.evaluate(([d, o]) => NPS.pedir(d, o).then(
  (reply) => ({ reply }), (error) => ({ error: error.message })), [dados, opcoes]);

const events = (page) => page.evaluate(() => window.eventos);
const waitForEvent = (page, nome, count = 1) => page.waitForFunction(
  ([n, c]) => window.eventos.filter((e) => e.nome === n).length >= c, [nome, count]);

// The shown survey window and the form's frame in it.
async function surveyFrame(page) {
  await page.waitForSelector('[data-nps] [role="dialog"]:not(.p)');
  const frame = await (await page.$('[data-nps] iframe')).contentFrame();
  await frame.waitForSelector('#nps-form');
  return frame;
}

// Where `selector` of the frame lies: inside the frame's viewport, and the frame inside the
// host's viewport, with nothing to scroll.
async function assertInView(page, frame, selector) {
  const inner = await frame.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: innerHeight, text: e.textContent.trim() };
  });
  assert.ok(inner.text !== '', `${selector} is empty`);
  assert.ok(inner.top >= 0 && inner.bottom <= inner.height,
    `${selector} lies at ${inner.top}..${inner.bottom} in a frame ${inner.height}px tall`);
  const outer = await page.$eval('[data-nps] iframe', (e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: innerWidth, height: innerHeight };
  });
  assert.ok(outer.top >= 0 && outer.bottom <= outer.height && outer.left >= 0 && outer.right <= outer.width,
    `the frame lies at ${JSON.stringify(outer)}, outside the page's view`);
}

const focusedInHost = (page) => page.evaluate(() => {
  const active = document.activeElement;
  const inner = active?.shadowRoot?.activeElement;
  return inner ? `nps:${inner.tagName.toLowerCase()}` : active?.id || active?.tagName.toLowerCase() || '';
});

test('grant, answer in the frame, finish: the host hears it and the row holds it', { timeout: 180_000 }, async (t) => {
  for (const size of kSizes) {
    await t.test(size.name, async () => {
      const { page, problems } = await openHost({ size });
      const usuario = `ciclo_${size.name}`;
      await page.focus('#abrir');
      const { reply } = await pedir(page, dadosDe(usuario), { cor: '#0f766e' });
      assert.equal(reply.pode_abrir, true);
      assert.deepEqual(Object.keys(reply), ['pode_abrir', 'id'], 'the reply is the service\'s, as it is');
      const frame = await surveyFrame(page);
      await waitForEvent(page, 'aberto');
      assert.equal(await focusedInHost(page), 'nps:iframe', 'the survey has the focus');
      assert.equal(await page.getByRole('dialog', { name: 'Pesquisa de satisfação' }).count(), 1);
      assert.equal(await frame.evaluate(() => getComputedStyle(document.getElementById('finalizar')).backgroundColor),
        'rgb(15, 118, 110)', 'the host\'s theme colour');
      const scale = await frame.$$eval('.nps-opcao', (all) => new Set(all.map((e) => e.getBoundingClientRect().top)).size);
      assert.equal(scale, 1, 'the ten scores lie in one row');
      await screenshot(page, `kit-${size.name}-1-open`, { fullPage: false });

      await expectSave(page, frame, () => frame.click('#nota-9'));
      await assertInView(page, frame, '#nps-status');
      assert.match(await frame.textContent('#nps-status'), /Nota 9 salva/);
      await expectSave(page, frame, () => frame.fill('#justificativa', 'Muito bom, recomendo.'),
        (body) => body.justificativa !== undefined);
      await assertInView(page, frame, '#nps-status');
      await screenshot(page, `kit-${size.name}-2-saved`, { fullPage: false });

      await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
      await waitForEvent(page, 'finalizado');
      await assertInView(page, frame, '#nps-obrigado');
      assert.equal(await frame.textContent('#nps-status'), '', 'the thank-you says it all, once');
      assert.equal(await frame.isHidden('#justificativa'), true, 'one short thank-you, not the form again');
      await screenshot(page, `kit-${size.name}-3-thanks`, { fullPage: false });

      const row = readRegistro(produto, reply.id);
      assert.deepEqual({ status: row.status, nota: row.nota, justificativa: row.justificativa, origem: row.origem },
        { status: 'respondido', nota: 9, justificativa: 'Muito bom, recomendo.', origem: 'widget_iframe' });

      // With the pointer away and nobody using it, the window closes by itself and gives the
      // focus back.
      await page.mouse.move(1, 1);
      await waitForEvent(page, 'fechado');
      assert.equal(await page.$('[data-nps]'), null);
      assert.equal(await focusedInHost(page), 'abrir', 'the focus is back where it was');
      const seen = (await events(page)).map(({ nome, dados }) => `${nome} ${dados.id === reply.id} ${dados.nota ?? '-'}`);
      assert.deepEqual(seen.filter((e) => !e.startsWith('salvo')),
        ['aberto true -', 'finalizado true 9', 'fechado true 9']);
      assert.ok(seen.includes('salvo true 9'), seen.join(', '));
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('refused, rejected and unreachable requests open nothing', { timeout: 120_000 }, async (t) => {
  const open = dadosDe('ja_pedido');
  await createPedido(env.baseUrl, { produto, inquilino: open.inquilino_codigo, usuario: open.usuario_codigo });
  const cases = [
    { name: 'open request', dados: open, reply: { pode_abrir: false, motivo: 'pedido_em_aberto' } },
    { name: 'bad e-mail', dados: dadosDe('email', { usuario_email: 'sem-arroba' }), error: 'usuario_email invalido' },
    { name: 'no tenant', dados: { produto_nome: produto }, error: 'inquilino_codigo invalido' },
    { name: 'product name with a space', dados: dadosDe('espaco', { produto_nome: 'Loja Virtual' }), error: 'produto_invalido' },
    { name: 'a verified product, no hash', dados: dadosDe('sem_hash', { produto_nome: verificado }), error: 'usuario_hash invalido' },
    { name: 'no connection', dados: dadosDe('rede'), offline: true, error: /^Sem conexão com o serviço/ },
    { name: 'a proxy page', dados: dadosDe('proxy'), proxy: true, error: /resposta inesperada \(HTTP 502\)/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, problems } = await openHost();
      await page.waitForFunction(() => typeof window.NPS.q === 'undefined');
      if (c.offline) await page.route('**/api/nps/pedido', (route) => route.abort('connectionrefused'));
      if (c.proxy) {
        await page.route('**/api/nps/pedido', (route) => route.fulfill({
          status: 502, contentType: 'text/html', headers: { 'Access-Control-Allow-Origin': '*' },
          body: '<html><body><h1>502 Bad Gateway</h1></body></html>' }));
      }
      const outcome = await pedir(page, c.dados, {});
      if (c.reply) assert.deepEqual(outcome, { reply: c.reply });
      else if (typeof c.error === 'string') assert.deepEqual(outcome, { error: c.error });
      else assert.match(outcome.error, c.error);
      assert.equal(await page.$('[data-nps]'), null, 'no survey opens');
      assert.deepEqual(await events(page), []);
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('calls made before the kit loaded are carried out in order', { timeout: 120_000 }, async () => {
  const { page, problems, warnings, release } = await openHost({ hold: true });
  await page.evaluate((dados) => {
    window.respostas = [];
    NPS.pedir(dados, { cor: 'azul', posicao: 'meio' }).then((r) => window.respostas.push(r));
    NPS.on('salvo', (e) => window.eventos.push({ nome: 'salvo-fila', dados: e }));
  }, dadosDe('fila'));
  assert.equal(await page.evaluate(() => window.NPS.q.length), 7, 'five handlers, the request and one more handler wait');
  release();
  await page.waitForFunction(() => window.respostas.length === 1);
  const reply = (await page.evaluate(() => window.respostas))[0];
  assert.equal(reply.pode_abrir, true);
  const frame = await surveyFrame(page);
  await waitForEvent(page, 'aberto');
  await expectSave(page, frame, () => frame.click('#nota-4'));
  await waitForEvent(page, 'salvo-fila');
  assert.equal((await events(page)).find((e) => e.nome === 'salvo-fila').dados.nota, 4);
  assert.equal(readRegistro(produto, reply.id).nota, 4);

  // The invalid options were ignored with a warning each.
  assert.ok(warnings.some((w) => w.includes('cor inválida ignorada: azul')), warnings.join('\n'));
  assert.ok(warnings.some((w) => w.includes('posicao "meio"')), warnings.join('\n'));
  assert.doesNotMatch(await page.getAttribute('[data-nps] iframe', 'src'), /cor=/);
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('Esc closes the survey and the focus returns, from the form and from the window', { timeout: 120_000 }, async (t) => {
  for (const where of ['form', 'close button']) {
    await t.test(where, async () => {
      const { page, problems } = await openHost();
      await page.focus('#abrir');
      const { reply } = await pedir(page, dadosDe(`esc_${where.replace(' ', '_')}`), {});
      const frame = await surveyFrame(page);
      assert.equal(await focusedInHost(page), 'nps:iframe');
      if (where === 'form') {
        await page.keyboard.press('Tab');
        assert.equal(await frame.evaluate(() => document.activeElement.id), 'nota-1', 'Tab goes into the form');
        await page.keyboard.press('Space');
        await frame.waitForSelector('#nps-root[data-estado="salvo"]');
      } else {
        await page.focus('[data-nps] button[aria-label="Fechar pesquisa"]');
        assert.equal(await focusedInHost(page), 'nps:button');
      }
      await page.keyboard.press('Escape');
      await waitForEvent(page, 'fechado');
      assert.equal(await page.$('[data-nps]'), null);
      assert.equal(await focusedInHost(page), 'abrir');
      const fechado = (await events(page)).find((e) => e.nome === 'fechado').dados;
      assert.deepEqual(fechado, where === 'form' ? { id: reply.id, nota: 1 } : { id: reply.id });
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('mounted into an element of the page, the survey sizes itself to the form', { timeout: 120_000 }, async () => {
  const { page, problems } = await openHost({ size: kSizes[1] });
  await pedir(page, dadosDe('montado'), { elemento: '#caixa' });
  const frame = await surveyFrame(page);
  assert.notEqual(await page.$('#caixa [data-nps]'), null);
  const content = await frame.evaluate(() => Math.ceil(document.body.getBoundingClientRect().height));
  await page.waitForFunction((h) => Math.abs(document.querySelector('[data-nps]').shadowRoot
    .querySelector('iframe').getBoundingClientRect().height - h) <= 1, content);
  await screenshot(page, 'kit-phone-mounted');
  await page.evaluate(() => NPS.fechar());
  await waitForEvent(page, 'fechado');
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('the form speaks only to the origin its address names; the kit hears only its own frame', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'mensagens' });
  const form = formUrl(env.baseUrl, produto, id);
  pages['/molduras'] = `<!doctype html><html lang="pt-BR"><title>Molduras</title><body>
<script>
  window.recebidas = [];
  addEventListener('message', (e) => recebidas.push({ de: e.source === frames[0] ? 'certa' : 'outra', nps: e.data.nps }));
</script>
<iframe title="certa" src="${form}#origem=${encodeURIComponent(host.otherSite)}"></iframe>
<iframe title="outra" src="${form}#origem=${encodeURIComponent(host.origin)}"></iframe></body></html>`;
  const { page, problems } = await env.newPage();
  await page.goto(`${host.otherSite}/molduras`);
  const [right, other] = await Promise.all(['certa', 'outra'].map(async (title) => {
    const frame = await (await page.$(`iframe[title="${title}"]`)).contentFrame();
    await frame.waitForSelector('#nps-form');
    return frame;
  }));
  await page.waitForFunction(() => recebidas.some((m) => m.de === 'certa' && m.nps === 'pronto'));
  // The other frame has said it is ready as well, to the origin its address names.
  await other.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await other.click('#nota-2');
  await right.click('#nota-3');
  await page.waitForFunction(() => recebidas.some((m) => m.de === 'certa' && m.nps === 'salvo'));
  assert.deepEqual((await page.evaluate(() => recebidas)).filter((m) => m.de !== 'certa'), [],
    'nothing reaches a page whose origin the address does not name');

  // A message that claims to come from the form but does not is not believed.
  await page.goto(host.otherSite + '/');
  await pedir(page, dadosDe('forjado'), {});
  await surveyFrame(page);
  await page.evaluate(() => new Promise((resolve) => {
    window.postMessage({ nps: 'fechar' }, '*');
    window.postMessage({ nps: 'finalizado', nota: 10, agradecido: true }, '*');
    addEventListener('message', (e) => { if (e.data === 'depois') resolve(); });
    window.postMessage('depois', '*');
  }));
  assert.notEqual(await page.$('[data-nps]'), null, 'the survey stays open');
  assert.deepEqual((await events(page)).map((e) => e.nome), ['aberto']);
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('after the thank-you the window stays while the user is still in it', { timeout: 120_000 }, async (t) => {
  for (const stays of ['pointer over it', 'keys pressed in it']) {
    await t.test(stays, async () => {
      const { page, problems } = await openHost();
      await page.clock.install();
      await pedir(page, dadosDe(`fica_${stays.split(' ')[0]}`), {});
      const frame = await surveyFrame(page);
      await expectSave(page, frame, () => frame.click('#nota-7'));
      await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
      await waitForEvent(page, 'finalizado');
      if (stays === 'pointer over it') {
        await page.hover('[data-nps] iframe');
      } else {
        await page.mouse.move(1, 1);
        await frame.waitForSelector('#nps-obrigado:focus');
        await page.keyboard.press('Tab');
        assert.equal(await frame.evaluate(() => document.activeElement.id), 'nps-mudar');
        // The form's word that the user is busy crosses to the page before the clock moves.
        await frame.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      }
      await page.clock.runFor(30_000);
      assert.notEqual(await page.$('[data-nps]'), null, 'the window stays');
      if (stays === 'pointer over it') {
        await page.mouse.move(1, 1);
        await page.clock.runFor(10_000);
        await waitForEvent(page, 'fechado');
      }
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});
