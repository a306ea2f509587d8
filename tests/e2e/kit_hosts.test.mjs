// The kit on host pages as products really are: another site (localhost framing the service on
// 127.0.0.1), a user typing in the page, a form page that fails, a kit that cannot load, a page
// that declares its colour scheme or shrinks its rem, hostile styles, a page wider than the
// phone; the window never shifts the host's layout, and axe finds nothing in any state or theme.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  axeViolations, expectSave, kitSnippet, psqlJson, screenshot, startEnvironment, startHostSite,
  uniqueName,
} from './lib/harness.mjs';

let env;
let host;
let produto;
const pages = {};
const kNoProblems = { pageErrors: [], dialogs: [], cspViolations: [] };
const kSizes = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 375, height: 667 },
];

// A host page: the kit's two lines, a search box, a record of the kit's events and of the
// layout shifts the page is charged, and `style` (the page's own rules, hostile or not).
function hostPage(baseUrl, { style = '', head = '', body = '' } = {}) {
  return `<!doctype html><html lang="pt-BR"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Produto anfitrião</title>${head}
<style>${style}</style>
${kitSnippet(baseUrl)}
<script>
  window.eventos = [];
  ["aberto", "salvo", "finalizado", "fechado", "erro"].forEach(function (nome) {
    NPS.on(nome, function (e) { eventos.push({ nome: nome, dados: e, em: performance.now() }); });
  });
  window.deslocamentos = [];
  new PerformanceObserver(function (lista) {
    lista.getEntries().forEach(function (e) { if (!e.hadRecentInput) deslocamentos.push(e.value); });
  }).observe({ type: "layout-shift", buffered: true });
</script>
</head><body><main><h1>Produto anfitrião</h1>
<label for="busca">Buscar</label> <input id="busca" type="search">
<button type="button" id="botao">Ajuda</button> <button type="button" id="outro">Outro</button>
<p>Um produto qualquer que mostra a pesquisa.</p>${body}</main></body></html>`;
}

before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_hosts');
  const b = env.baseUrl;
  Object.assign(pages, {
    '/': hostPage(b),
    '/claro': hostPage(b, { head: '<meta name="color-scheme" content="light">', style: ':root{color-scheme:light}' }),
    '/ambos': hostPage(b, { style: ':root{color-scheme:light dark}' }),
    '/rem': hostPage(b, { style: 'html{font-size:62.5%}' }),
    '/hostil': hostPage(b, {
      style: 'div{display:none!important} body{transform:translateY(40px) scale(.97)} ' +
          '*{z-index:2147483647!important;box-sizing:content-box!important;font-size:30px!important}',
      body: '<div style="height:3000px"></div>',
    }),
    '/largo': hostPage(b, { body: '<p style="width:calc(100vw + 20px);background:#eee">larga demais</p>' }),
    '/escondido': hostPage(b, { body: '<section id="caixa" style="display:none"></section>' }),
  });
  const service = new URL(b).origin;
  host = await startHostSite(pages,
    `default-src 'none'; script-src ${service} 'unsafe-inline'; connect-src ${service}; ` +
    `frame-src ${service}; style-src 'unsafe-inline'; base-uri 'none'`);
  assert.notEqual(new URL(host.otherSite).hostname, new URL(service).hostname, 'the host is another site');
});
after(async () => {
  await host?.close();
  await env?.stop();
});

let users = 0;
const dadosDe = (extra = {}) => ({
  produto_nome: produto, inquilino_codigo: 'empresa-1', inquilino_nome: 'Empresa Um',
  usuario_codigo: `u${users++}`, usuario_nome: 'Joana Prado', ...extra,
});

async function openHost(pathname = '/', { size = kSizes[0], scheme = 'light' } = {}) {
  const { page, problems } = await env.newPage();
  await page.emulateMedia({ colorScheme: scheme });
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.goto(host.otherSite + pathname);
  return { page, problems };
}

const pedir = (page, dados, opcoes) => page.evaluate(([d, o]) => NPS.pedir(d, o).then(
  (reply) => ({ reply }), (error) => ({ error: error.message })), [dados, opcoes]);
const events = (page) => page.evaluate(() => window.eventos.map((e) => ({ nome: e.nome, dados: e.dados })));
const waitForEvent = (page, nome, count = 1) => page.waitForFunction(
  ([n, c]) => window.eventos.filter((e) => e.nome === n).length >= c, [nome, count]);

async function surveyFrame(page) {
  await page.waitForFunction(() => window.eventos.some((e) => e.nome === 'aberto' || e.nome === 'erro'));
  const seen = await events(page);
  assert.ok(seen.some((e) => e.nome === 'aberto'), `the survey did not open: ${JSON.stringify(seen)}`);
  const frame = await (await page.$('[data-nps] iframe')).contentFrame();
  await frame.waitForSelector('#nps-form');
  return frame;
}

// The window's box in the host's viewport, and the viewport.
const windowBox = (page) => page.evaluate(() => {
  const r = document.querySelector('[data-nps]').shadowRoot.querySelector('[role="dialog"]').getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width,
    viewportWidth: document.documentElement.clientWidth, viewportHeight: document.documentElement.clientHeight };
});

function assertInViewport(box, what) {
  assert.ok(box.top >= 0 && box.left >= 0 && box.right <= box.viewportWidth + 0.5 && box.bottom <= box.viewportHeight + 0.5,
    `${what}: the window lies at ${JSON.stringify(box)}`);
}

const focusedInHost = (page) => page.evaluate(() => {
  const active = document.activeElement;
  const inner = active?.shadowRoot?.activeElement;
  return inner ? `nps:${inner.tagName.toLowerCase()}` : active?.id || active?.tagName.toLowerCase() || '';
});

test('the survey opens within its frame budget and never shifts the host: open, score, finish, change, finish', { timeout: 180_000 }, async (t) => {
  for (const size of kSizes) {
    await t.test(size.name, async () => {
      const { page, problems } = await openHost('/', { size });
      const started = await page.evaluate(() => performance.now());
      const { reply } = await pedir(page, dadosDe(), { cor: '#0f766e' });
      assert.equal(reply.pode_abrir, true);
      const frame = await surveyFrame(page);
      const opened = await page.evaluate(() => window.eventos.find((e) => e.nome === 'aberto').em);
      t.diagnostic(`${size.name}: pedir to visible ${Math.round(opened - started)} ms`);
      const first = await windowBox(page);
      assertInViewport(first, 'open');
      await screenshot(page, `hosts-${size.name}-1-open`, { fullPage: false });

      const states = [
        ['2-scored', () => expectSave(page, frame, () => frame.click('#nota-8'))],
        ['3-thanks', () => expectSave(page, frame, () => frame.click('#finalizar'), (b) => b.finalizar === true)],
        ['4-change', async () => { await frame.click('#nps-mudar'); await frame.waitForSelector('#justificativa'); }],
        ['5-thanks-again', () => expectSave(page, frame, () => frame.click('#finalizar'), (b) => b.finalizar === true)],
      ];
      for (const [name, step] of states) {
        await step();
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const box = await windowBox(page);
        assert.equal(box.top, first.top, `${name}: the window's top edge stays put`);
        assertInViewport(box, name);
        await screenshot(page, `hosts-${size.name}-${name}`, { fullPage: false });
      }
      // The host's colour reaches the thank-you and the close button's focus ring.
      assert.equal(await frame.$eval('#nps-obrigado', (e) => getComputedStyle(e).borderInlineStartColor), 'rgb(15, 118, 110)');
      await page.focus('[data-nps] button');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => getComputedStyle(document.querySelector('[data-nps]').shadowRoot.querySelector('button')).outlineColor);
      assert.equal(ring, 'rgb(15, 118, 110)');
      const shifts = await page.evaluate(() => window.deslocamentos);
      const cls = shifts.reduce((a, b) => a + b, 0);
      t.diagnostic(`${size.name}: layout shift over the session ${cls.toFixed(4)}`);
      assert.ok(cls < 0.1, `the host was charged a layout shift of ${cls} (${shifts.join(', ')})`);
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('the user typing in the host keeps the keyboard; the focus is taken only when free', { timeout: 120_000 }, async (t) => {
  await t.test('typing in the search box while the survey opens', async () => {
    const { page, problems } = await openHost('/');
    await page.focus('#busca');
    const typed = 'sessenta caracteres digitados na busca enquanto a pesquisa a';
    assert.equal(typed.length, 60);
    await page.evaluate((d) => { window.pedido = NPS.pedir(d, {}); }, dadosDe());
    await page.keyboard.type(typed.slice(0, 30));
    await page.evaluate(() => window.pedido);
    await surveyFrame(page);
    await page.keyboard.type(typed.slice(30));
    assert.equal(await page.inputValue('#busca'), typed, 'every key reached the page');
    assert.equal(await focusedInHost(page), 'busca');
    const said = await page.evaluate(() => document.querySelector('[data-nps]').shadowRoot.querySelector('[role="status"]').textContent);
    assert.match(said, /pesquisa de satisfação abriu/, 'the opening is announced instead');
    await page.evaluate(() => NPS.fechar());
    assert.equal(await focusedInHost(page), 'busca', 'closing leaves the focus where the user is');
    assert.deepEqual(problems, kNoProblems);
    await page.close();
  });

  await t.test('a key pressed on a button since pedir', async () => {
    const { page } = await openHost('/');
    await page.route('**/nps/**/form', async (route) => { await new Promise((r) => setTimeout(r, 300)); await route.continue(); });
    await page.focus('#botao');
    await page.evaluate((d) => { window.pedido = NPS.pedir(d, {}); }, dadosDe());
    await page.keyboard.press('ArrowDown');
    await page.evaluate(() => window.pedido);
    await surveyFrame(page);
    assert.equal(await focusedInHost(page), 'botao');
    await page.close();
  });

  await t.test('nobody typing: the survey takes the focus, and gives it back where it was at open', async () => {
    const { page } = await openHost('/');
    await page.focus('#botao');
    await page.route('**/nps/**/form', async (route) => { await new Promise((r) => setTimeout(r, 300)); await route.continue(); });
    const asking = pedir(page, dadosDe(), {});
    await asking;
    // Moved by the page (not by a key) before the window opened: that is where the focus returns.
    await page.evaluate(() => document.getElementById('outro').focus());
    await surveyFrame(page);
    assert.equal(await focusedInHost(page), 'nps:iframe');
    await page.keyboard.press('Escape');
    await waitForEvent(page, 'fechado');
    assert.equal(await focusedInHost(page), 'outro');
    await page.close();
  });
});

test('a form page that fails is never shown: the window goes quietly with an "erro" event', { timeout: 120_000 }, async (t) => {
  const kUnknown = '6f1c1d57-52a3-4bcb-9d0e-2b7a1f1f0c9e';
  const cases = [
    { name: 'a proxy\'s 502', form: (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>502 Bad Gateway</h1>' }) },
    { name: 'a frame the server refuses', form: (route) => route.fulfill({
      status: 200, contentType: 'text/html', headers: { 'X-Frame-Options': 'DENY' }, body: '<p>recusado</p>' }) },
    { name: 'an unknown id', pedido: (route) => route.fulfill({
      status: 200, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' },
      body: JSON.stringify({ pode_abrir: true, id: kUnknown }) }) },
  ];
  for (const [index, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const { page } = await openHost('/');
      if (c.form) await page.route('**/nps/**/form', c.form);
      if (c.pedido) await page.route('**/api/nps/pedido', c.pedido);
      // Every frame the window is painted in, its opacity.
      await page.evaluate(() => {
        window.opacidades = [];
        const amostrar = () => {
          const dialog = document.querySelector('[data-nps]')?.shadowRoot.querySelector('[role="dialog"]');
          if (dialog) opacidades.push(getComputedStyle(dialog).opacity);
          requestAnimationFrame(amostrar);
        };
        amostrar();
      });
      const { reply } = await pedir(page, dadosDe(), {});
      assert.equal(reply.pode_abrir, true);
      await waitForEvent(page, 'erro');
      assert.deepEqual((await events(page)).map((e) => [e.nome, e.dados.motivo]), [['erro', 'formulario_indisponivel']]);
      assert.equal(await page.$('[data-nps]'), null, 'the window is gone');
      const seen = await page.evaluate(() => window.opacidades);
      assert.ok(seen.length > 0 && seen.every((o) => o === '0'), `the window was painted at opacity ${[...new Set(seen)]}`);
      await screenshot(page, `hosts-failed-${index + 1}`, { fullPage: false });
      await page.close();
    });
  }

  await t.test('mounted into an element the page hides', async () => {
    const { page } = await openHost('/escondido');
    await pedir(page, dadosDe(), { elemento: '#caixa' });
    await waitForEvent(page, 'erro');
    assert.deepEqual((await events(page)).map((e) => [e.nome, e.dados.motivo]), [['erro', 'janela_escondida']]);
    await page.close();
  });
});

test('calls queued while the kit cannot load are rejected after 15 seconds', { timeout: 120_000 }, async () => {
  const { page } = await env.newPage();
  await page.clock.install();
  await page.route('**/static/nps/embed.js', (route) => route.abort('connectionrefused'));
  await page.goto(host.otherSite + '/');
  await page.evaluate((d) => {
    window.resultados = [];
    for (let i = 0; i < 5; i++) NPS.pedir(d, {}).then(() => resultados.push('resolvida'), (e) => resultados.push(e.message));
  }, dadosDe());
  await page.clock.runFor(14_000);
  assert.deepEqual(await page.evaluate(() => window.resultados), [], 'nothing settles early');
  await page.clock.runFor(1_500);
  await page.waitForFunction(() => window.resultados.length === 5);
  assert.deepEqual(new Set(await page.evaluate(() => window.resultados)), new Set(['O kit da pesquisa não carregou.']));
  assert.equal(await page.evaluate(() => NPS.q.filter((c) => c[0] === 'pedir').length), 0, 'no call is left waiting');
  await page.close();
});

test('the theme follows what the page declares, or the option', { timeout: 120_000 }, async (t) => {
  const cases = [
    { name: 'a light page in dark system mode', path: '/claro', scheme: 'dark', dark: false },
    { name: 'a page that declares nothing, dark system', path: '/', scheme: 'dark', dark: false },
    { name: 'a light-and-dark page, dark system', path: '/ambos', scheme: 'dark', dark: true },
    { name: 'a light-and-dark page, light system', path: '/ambos', scheme: 'light', dark: false },
    { name: 'tema "escuro" on a light page', path: '/claro', scheme: 'light', dark: true, opcoes: { tema: 'escuro' } },
  ];
  for (const [index, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const { page, problems } = await openHost(c.path, { scheme: c.scheme });
      await pedir(page, dadosDe(), c.opcoes ?? {});
      const frame = await surveyFrame(page);
      const windowDark = await page.evaluate(() => document.querySelector('[data-nps]').shadowRoot
        .querySelector('[role="dialog"]').classList.contains('e'));
      assert.equal(windowDark, c.dark, 'the window');
      assert.equal(await frame.getAttribute('html', 'data-tema'), c.dark ? 'escuro' : 'claro', 'the form');
      const background = await frame.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, c.dark ? 'rgb(17, 24, 39)' : 'rgb(255, 255, 255)');
      await screenshot(page, `hosts-theme-${index + 1}`, { fullPage: false });
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('hostile host styles neither hide, move nor shrink the window', { timeout: 120_000 }, async (t) => {
  const cases = [
    { name: 'a 62.5 % root font size', path: '/rem', size: kSizes[0] },
    { name: 'div{display:none}, body{transform}, every z-index and font size forced', path: '/hostil', size: kSizes[0] },
    { name: 'a page 20 px wider than the phone', path: '/largo', size: kSizes[1] },
  ];
  for (const [index, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const { page, problems } = await openHost(c.path, { size: c.size });
      await pedir(page, dadosDe(), {});
      const frame = await surveyFrame(page);
      const box = await windowBox(page);
      assertInViewport(box, c.name);
      if (c.size.width > 480) assert.equal(box.width, 360, 'the window keeps its width in px');
      else assert.equal(Math.round(box.right - box.left), box.viewportWidth, 'the sheet spans the screen');
      const scale = await frame.$$eval('.nps-opcao label', (all) => all.map((e) => e.getBoundingClientRect()));
      assert.equal(new Set(scale.map((r) => r.top)).size, 1, 'the ten scores lie in one row');
      const frameBox = await page.evaluate(() => document.querySelector('[data-nps]').shadowRoot.querySelector('iframe').getBoundingClientRect().toJSON());
      const ten = scale[9];
      assert.ok(frameBox.left + ten.right <= box.viewportWidth + 0.5, '"10" is in view');
      const close = await page.evaluate(() => document.querySelector('[data-nps]').shadowRoot.querySelector('button').getBoundingClientRect().toJSON());
      assert.ok(close.right <= box.viewportWidth + 0.5 && close.width === 44, `the close button lies at ${JSON.stringify(close)}`);
      await screenshot(page, `hosts-hostile-${index + 1}`, { fullPage: false });
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

// A short viewport (a phone held sideways, or 200 % zoom on a laptop): the form scrolls inside
// its frame, under the header whose close button never covers it and never scrolls away.
test('in a short viewport the form scrolls under a header that keeps the close button', { timeout: 120_000 }, async (t) => {
  for (const size of [{ name: 'phone landscape', width: 667, height: 375 }, { name: '200 % zoom', width: 640, height: 400 }]) {
    await t.test(size.name, async () => {
      const { page, problems } = await openHost('/', { size });
      await pedir(page, dadosDe(), {});
      const frame = await surveyFrame(page);
      await expectSave(page, frame, () => frame.click('#nota-5'));
      const scrolls = await frame.evaluate(() => document.documentElement.scrollHeight > innerHeight);
      assert.equal(scrolls, true, 'the form is taller than its frame here');
      const rects = () => page.evaluate(() => {
        const root = document.querySelector('[data-nps]').shadowRoot;
        return { button: root.querySelector('button').getBoundingClientRect().toJSON(),
          frame: root.querySelector('iframe').getBoundingClientRect().toJSON() };
      });
      const before = await rects();
      assert.ok(before.button.bottom <= before.frame.top, 'the close button lies above the frame, not over it');
      await frame.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await frame.waitForFunction(() => scrollY > 0);
      assert.deepEqual(await rects(), before, 'scrolling the form moves neither the header nor the frame');
      assertInViewport(await windowBox(page), size.name);
      await screenshot(page, `hosts-short-${size.width}x${size.height}`, { fullPage: false });
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

// A page in a background tab (asked on load, the user elsewhere): the window waits for the page
// to be seen, neither opening unseen nor giving up on a form that cannot draw meanwhile.
test('in a background tab the window waits to be seen', { timeout: 120_000 }, async () => {
  const { page, problems } = await openHost('/');
  await page.evaluate(() => {
    window.escondida = true;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (window.escondida ? 'hidden' : 'visible') });
  });
  const { reply } = await pedir(page, dadosDe(), {});
  assert.equal(reply.pode_abrir, true);
  await page.waitForTimeout(6000);
  assert.deepEqual(await events(page), [], 'neither opened unseen nor given up');
  assert.notEqual(await page.$('[data-nps]'), null);
  await page.evaluate(() => {
    window.escondida = false;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await surveyFrame(page);
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('the options: the other corner with an offset, off, a second pedir, closing before it shows', { timeout: 120_000 }, async (t) => {
  await t.test('canto-esquerdo, 40 px from the side and 100 from the bottom', async () => {
    const { page } = await openHost('/');
    await pedir(page, dadosDe(), { posicao: 'canto-esquerdo', deslocamento: { x: 40, y: 100 } });
    await surveyFrame(page);
    const box = await windowBox(page);
    assert.equal(box.left, 40);
    assert.ok(box.bottom <= box.viewportHeight - 100 + 0.5, JSON.stringify(box));
    await screenshot(page, 'hosts-left-corner', { fullPage: false });
    await page.close();
  });

  await t.test('a second pedir while one is open asks nothing', async () => {
    const { page } = await openHost('/');
    const posts = [];
    page.on('request', (request) => { if (request.url().endsWith('/api/nps/pedido')) posts.push(request); });
    const first = pedir(page, dadosDe(), {});
    const second = await pedir(page, dadosDe(), {});
    assert.deepEqual(second, { reply: { pode_abrir: false, motivo: 'pesquisa_aberta' } });
    assert.equal((await first).reply.pode_abrir, true);
    await surveyFrame(page);
    assert.deepEqual(await pedir(page, dadosDe(), {}), { reply: { pode_abrir: false, motivo: 'pesquisa_aberta' } });
    assert.equal(posts.length, 1, 'one request reached the service');
    await page.close();
  });

  await t.test('NPS.off and NPS.fechar before the window is shown', async () => {
    const { page } = await openHost('/');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/nps/**/form', async (route) => { await held; await route.continue(); });
    await page.evaluate(() => {
      window.ouvidas = [];
      window.ouvir = (e) => ouvidas.push(e);
      NPS.on('aberto', ouvir);
      NPS.off('aberto', ouvir);
    });
    await pedir(page, dadosDe(), {});
    await page.evaluate(() => NPS.fechar());
    release();
    assert.equal(await page.$('[data-nps]'), null);
    // Closed while the service is still being asked: the grant comes, no window opens.
    await page.evaluate((d) => { window.pedido = NPS.pedir(d, {}); NPS.fechar(); }, dadosDe());
    assert.equal((await page.evaluate(() => window.pedido)).pode_abrir, true);
    assert.equal(await page.$('[data-nps]'), null);
    await pedir(page, dadosDe(), {});
    await surveyFrame(page);
    assert.deepEqual((await events(page)).map((e) => e.nome), ['aberto'], 'no "fechado" for a window never shown');
    assert.deepEqual(await page.evaluate(() => window.ouvidas), [], 'a handler taken off hears nothing');
    await page.close();
  });
});

test('a preview shows the real form, works throughout, and records nothing', { timeout: 120_000 }, async () => {
  const { page, problems } = await openHost('/');
  const novo = uniqueName('e2e_previa');
  const asked = [];
  page.on('request', (request) => { if (request.url().endsWith('/api/nps/pedido')) asked.push(request); });
  const { reply } = await pedir(page, dadosDe({ produto_nome: novo }), { previa: true });
  assert.deepEqual(reply, { pode_abrir: true, id: 'previa', previa: true });
  const frame = await surveyFrame(page);
  assert.match(await frame.textContent('#nps-previa'), /Prévia/);
  await screenshot(page, 'hosts-preview-1-open', { fullPage: false });
  await expectSave(page, frame, () => frame.click('#nota-9'));
  await expectSave(page, frame, () => frame.fill('#justificativa', 'Só testando.'), (b) => 'justificativa' in b);
  await expectSave(page, frame, () => frame.click('#finalizar'), (b) => b.finalizar === true);
  await frame.waitForSelector('#nps-obrigado');
  assert.equal(await frame.textContent('#nps-obrigado-justificativa'), 'Só testando.');
  // Changed after the finish: the preview stays finished, with the new score.
  await frame.click('#nps-mudar');
  await expectSave(page, frame, () => frame.click('#nota-4'));
  assert.equal(await frame.getAttribute('#nps-form', 'data-status'), 'respondido');
  await screenshot(page, 'hosts-preview-2-changed', { fullPage: false });
  const seen = (await events(page)).map((e) => `${e.nome} ${e.dados.id} ${e.dados.previa}`);
  assert.ok(seen.length >= 4 && seen.every((e) => e.endsWith(' previa true')), seen.join(', '));
  assert.deepEqual([...new Set(seen.map((e) => e.split(' ')[0]))], ['aberto', 'salvo', 'finalizado']);
  assert.equal(asked.length, 0, 'nothing asked of the service');
  assert.equal(psqlJson(`select count(*) from pg_tables where tablename = :'t'`, { t: `nps_${novo}` }), 0, 'no table made');
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('axe finds nothing in any state, theme or colour, #777 included', { timeout: 240_000 }, async (t) => {
  for (const scheme of ['light', 'dark']) {
    for (const cor of [undefined, '#777', '#fde047']) {
      await t.test(`${scheme}, cor ${cor ?? 'none'}`, async () => {
        const { page, problems } = await openHost('/ambos', { scheme });
        await pedir(page, dadosDe(), cor ? { cor } : {});
        const frame = await surveyFrame(page);
        const name = `hosts-axe-${scheme}-${(cor ?? 'none').replace('#', '')}`;
        const clean = async (what) => {
          assert.deepEqual(await axeViolations(frame), [], `the form ${what}`);
          assert.deepEqual(await axeViolations(page), [], `the host ${what}`);
        };
        await clean('open');
        await expectSave(page, frame, () => frame.click('#nota-6'));
        await clean('scored');
        await screenshot(page, `${name}-1-scored`, { fullPage: false });
        await page.route('**/api/nps/**', (route) => route.fulfill({ status: 503, body: 'down' }));
        await expectSave(page, frame, () => frame.fill('#justificativa', 'Ok.'), (b) => 'justificativa' in b);
        await frame.waitForSelector('#nps-tentar:not([hidden])');
        await clean('with an error');
        await screenshot(page, `${name}-2-error`, { fullPage: false });
        await page.unroute('**/api/nps/**');
        await expectSave(page, frame, () => frame.click('#finalizar'), (b) => b.finalizar === true);
        await frame.waitForSelector('#nps-obrigado');
        await clean('thanked');
        await screenshot(page, `${name}-3-thanks`, { fullPage: false });
        assert.deepEqual(problems, kNoProblems);
        await page.close();
      });
    }
  }
});
