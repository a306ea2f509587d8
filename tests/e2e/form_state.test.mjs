// The form opened directly by its address: saved values survive a reload before and after
// finishing; failed saves are told in fixed words (never the reply's body), tried again on
// request, by themselves while the server is down and when the connection returns, and a failed
// score does not look saved; the counter is exact; a text over the limit is never dropped; a
// double click finishes once; a
// right-to-left text is shown right to left; the layout holds at 320 px without moving when a
// save comes back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createPedido, deleteRegistro, expectSave, formUrl, readRegistro, screenshot, startEnvironment,
  uniqueName,
} from './lib/harness.mjs';

let env;
let produto;
before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_estado');
});
after(async () => { await env?.stop(); });

const kNoProblems = { pageErrors: [], dialogs: [], cspViolations: [] };

// The lowest contrast ratio (WCAG 2 formula) between the text and the background of each
// element, walking up to the first opaque background.
const lowestContrast = (page, selectors) => page.evaluate((list) => {
  const rgba = (text) => {
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    // color(srgb r g b / a), as a color-mix() computes, has channels from 0 to 1.
    if (text.startsWith('color(srgb')) return { r: r * 255, g: g * 255, b: b * 255, a };
    return { r, g, b, a };
  };
  const background = (element) => {
    for (let e = element; e; e = e.parentElement) {
      const color = rgba(getComputedStyle(e).backgroundColor);
      if (color.a > 0) return color;
    }
    return { r: 255, g: 255, b: 255, a: 1 };
  };
  const luminance = ({ r, g, b }) => {
    const channel = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  let lowest = { ratio: Infinity, selector: '' };
  for (const selector of list) {
    const element = document.querySelector(selector);
    const [light, dark] = [luminance(rgba(getComputedStyle(element).color)), luminance(background(element))]
      .sort((x, y) => y - x);
    const ratio = (light + 0.05) / (dark + 0.05);
    if (ratio < lowest.ratio) lowest = { ratio, selector };
  }
  return lowest;
}, selectors);

test('a reload keeps the saved score and justification', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'reload' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));

  await expectSave(page, page, () => page.click('#nota-4'));
  // Typed with surrounding blanks: the stored text is trimmed, the reload shows the stored one.
  await expectSave(page, page, () => page.fill('#justificativa', '  Bom, mas pode melhorar.\n'));
  await page.reload();
  assert.equal(await page.isChecked('#nota-4'), true);
  assert.equal(await page.inputValue('#justificativa'), 'Bom, mas pode melhorar.');
  assert.equal(await page.$('#nps-obrigado'), null, 'not finished yet');
  assert.equal((await readRegistro(produto, id)).status, 'pedido');
  await screenshot(page, 'reload-partial');

  await expectSave(page, page, () => page.click('#finalizar'), (body) => body.finalizar === true);
  const finished = await readRegistro(produto, id);
  assert.equal(finished.status, 'respondido');
  await page.reload();
  assert.equal(await page.isChecked('#nota-4'), true);
  assert.match(await page.textContent('#nps-obrigado'), /Obrigado!/);
  assert.equal(await page.textContent('#nps-obrigado-nota'), '4');
  const contrast = await lowestContrast(page, ['.nps-obrigado-titulo', '#nps-obrigado p', '#nps-obrigado-nota']);
  assert.ok(contrast.ratio >= 4.5, `${contrast.selector} has a contrast of ${contrast.ratio.toFixed(2)}:1`);

  // Still editable after finishing: the change is stored, the finish time is kept.
  assert.equal(await page.isHidden('#nota-9'), true, 'the thank-you stands alone');
  await page.click('#nps-mudar');
  await expectSave(page, page, () => page.click('#nota-9'));
  assert.equal(await page.textContent('#nps-obrigado-nota'), '9');
  const changed = await readRegistro(produto, id);
  assert.deepEqual(
    { status: changed.status, nota: changed.nota, respondido_em: changed.respondido_em },
    { status: 'respondido', nota: 9, respondido_em: finished.respondido_em });
  await page.reload();
  assert.equal(await page.isChecked('#nota-9'), true);
  await screenshot(page, 'reload-finished');
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('failed saves are told in words and change nothing', { timeout: 120_000 }, async (t) => {
  const cases = [
    {
      name: 'record gone from the database',
      provoke: async (page, id) => {
        deleteRegistro(produto, id);
        await expectSave(page, page, () => page.click('#nota-3'));
      },
      message: /^A nota 3 ainda não foi salva\. O servidor da pesquisa teve uma falha: tentamos de novo em instantes\.$/,
      retry: true,
      row: null,
    },
    {
      name: 'a proxy\'s 502 page',
      provoke: async (page) => {
        await page.route('**/api/nps/**', (route) => route.fulfill({
          status: 502, contentType: 'text/html',
          body: '<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1><hr>proxy</body></html>' }));
        await expectSave(page, page, () => page.click('#nota-3'));
      },
      message: /^A nota 3 ainda não foi salva\. O servidor da pesquisa teve uma falha: tentamos de novo em instantes\.$/,
      retry: true,
      row: { status: 'pedido', nota: null, justificativa: null },
    },
    {
      name: 'the server down (connection refused)',
      provoke: async (page) => {
        await page.route('**/api/nps/**', (route) => route.abort('connectionrefused'));
        await page.click('#nota-3');
      },
      message: /^A nota 3 ainda não foi salva\. O servidor da pesquisa não respondeu: tentamos de novo em instantes\.$/,
      retry: true,
      row: { status: 'pedido', nota: null, justificativa: null },
    },
  ];
  for (const [index, { name, provoke, message, retry = false, row }] of cases.entries()) {
    await t.test(name, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `erro${index}` });
      const { page, problems } = await env.newPage();
      await page.goto(formUrl(env.baseUrl, produto, id));
      await provoke(page, id);
      await page.waitForFunction(() => document.getElementById('nps-erro').textContent !== '');
      assert.match(await page.textContent('#nps-erro'), message);
      assert.equal(await page.textContent('#nps-status'), '', 'nothing is announced as saved');
      const shown = await page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(shown, /Bad Gateway|proxy|<|"error"/, 'no reply body is shown');
      assert.equal(await page.isVisible('#nps-tentar'), retry, 'a retry is offered when it may help');
      if (await page.isChecked('#nota-3')) {
        assert.equal(await page.getAttribute('#nps-form', 'data-nota-pendente'), '', 'the score is marked not saved');
        const fill = await page.$eval('label[for="nota-3"]', (e) => getComputedStyle(e).backgroundColor);
        assert.equal(fill, 'rgb(255, 255, 255)', 'a score not saved is not filled in as a saved one is');
      }
      assert.equal(await page.getAttribute('#nps-erro', 'role'), 'alert');
      const contrast = await lowestContrast(page, ['#nps-erro']);
      assert.ok(contrast.ratio >= 4.5, `the error has a contrast of ${contrast.ratio.toFixed(2)}:1`);
      const stored = await readRegistro(produto, id);
      assert.deepEqual(stored && { status: stored.status, nota: stored.nota, justificativa: stored.justificativa }, row);
      await screenshot(page, `error-${index + 1}`);
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('the form fits 300 px, keeps AA contrast and does not move when a save returns', { timeout: 120_000 }, async (t) => {
  for (const width of [300, 320, 350, 1024]) {
    await t.test(`${width} px wide`, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `largura${width}` });
      const { page, problems } = await env.newPage();
      await page.setViewportSize({ width, height: 700 });
      await page.goto(formUrl(env.baseUrl, produto, id));
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the ${width}px frame`);
      const shifted = await page.evaluate(() => new Promise((resolve) => {
        let total = 0;
        new PerformanceObserver((list) => { for (const entry of list.getEntries()) total += entry.value; })
          .observe({ type: 'layout-shift', buffered: true });
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(total)));
      }));
      assert.equal(shifted, 0, 'nothing moved while the page loaded');
      // Ten scores in one row down to 320 px, five by two below; every one a 44 px touch target.
      const scale = await page.$$eval('.nps-opcao label', (all) => all.map((e) => e.getBoundingClientRect()));
      assert.equal(new Set(scale.map((r) => r.top)).size, width < 320 ? 2 : 1, 'rows of the scale');
      assert.ok(scale.every((r) => r.height >= 44 && r.width >= 24), JSON.stringify(scale[0]));

      const boxes = () => page.evaluate(() => ['nota-10', 'justificativa', 'finalizar', 'nps-status']
        .map((id) => document.getElementById(id).getBoundingClientRect())
        .map(({ x, y, width: w, height: h }) => ({ x, y, w, h })));
      await expectSave(page, page, () => page.click('#nota-10'));
      const before = await boxes();
      await expectSave(page, page, () => page.fill('#justificativa', 'Bom.'), (body) => 'justificativa' in body);
      await page.waitForFunction(() => document.getElementById('nps-status').textContent === 'Motivo salvo.');
      assert.deepEqual(await boxes(), before, 'the save moved the form');
      const contrast = await lowestContrast(page, [
        '.nps-titulo', '.nps-pergunta', '.nps-extremo-min', 'label[for="nota-1"]', 'label[for="nota-10"]',
        '.nps-rotulo', '.nps-opcional', '#justificativa', '#justificativa-contagem', '#finalizar',
        '#nps-status']);
      assert.ok(contrast.ratio >= 4.5, `${contrast.selector} has a contrast of ${contrast.ratio.toFixed(2)}:1`);
      await screenshot(page, `layout-${width}`);
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('a failed save is tried again: on request, and when the connection returns', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'de_novo' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));

  await page.route('**/api/nps/**', (route) => route.fulfill({ status: 503, contentType: 'text/html', body: '<h1>503</h1>' }));
  await expectSave(page, page, () => page.click('#nota-8'));
  assert.equal(await page.isVisible('#nps-tentar'), true);
  // The button tries at once; the form's own retry after a pause may win on a slow machine.
  const saved = page.waitForResponse((response) => response.request().method() === 'PATCH' &&
      response.url().includes('/api/nps/') && response.status() === 200);
  await page.unroute('**/api/nps/**');
  await page.click('#nps-tentar', { timeout: 1000 }).catch(() => {});
  await saved;
  await page.waitForSelector('#nps-root[data-estado="salvo"]');
  assert.equal(await page.textContent('#nps-status'), 'Nota 8 salva.');
  assert.equal(await page.isHidden('#nps-tentar'), true);
  assert.equal(await page.getAttribute('#nps-form', 'data-nota-pendente'), null);
  assert.equal(readRegistro(produto, id).nota, 8);

  // Offline, the finish fails; back online it is sent by itself.
  await page.context().setOffline(true);
  await page.click('#finalizar');
  await page.waitForSelector('#nps-root[data-estado="erro"]');
  assert.match(await page.textContent('#nps-erro'), /ainda não foi enviada\. Sem conexão/);
  assert.equal(readRegistro(produto, id).status, 'pedido');
  await expectSave(page, page, () => page.context().setOffline(false), (body) => body.finalizar === true);
  await page.waitForSelector('#nps-obrigado');
  assert.equal(readRegistro(produto, id).status, 'respondido');
  await screenshot(page, 'retry-after-offline');
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

// The counter's every figure is exact for what was typed: bytes left of the server's own limit
// (an accented letter takes two, an emoji four), and past it the characters to delete from the
// end, counted as a person sees them (an emoji sequence is one).
test('the counter tells exactly what fits', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'contagem' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-6'));
  const portuguese = 'A equipe foi atenciosa, a entrega chegou antes do prazo e o preço é justo. '.repeat(14).slice(0, 1034);
  const cases = [
    { text: '', says: 'Até 2.000 bytes' },
    { text: 'a'.repeat(1990), says: 'restam 10 de 2.000 bytes' },
    { text: 'a'.repeat(1999), says: 'resta 1 byte de 2.000' },
    { text: '😀'.repeat(40), says: 'restam 1.840 de 2.000 bytes' },
    { text: portuguese, says: `restam ${(2000 - Buffer.byteLength(portuguese.trim())).toLocaleString('pt-BR')} de 2.000 bytes` },
    // Blanks at the ends are not stored, so they take no room.
    { text: ` ${'a'.repeat(1998)} \n `, says: 'restam 2 de 2.000 bytes' },
    { text: 'é'.repeat(1100), says: 'Texto longo demais: apague os últimos 100 caracteres', invalid: true },
    { text: `${'a'.repeat(1999)}é`, says: 'Texto longo demais: apague o último caractere', invalid: true },
    // A family emoji is 18 bytes and one character.
    { text: `${'a'.repeat(1990)}👨‍👩‍👧`, says: 'Texto longo demais: apague o último caractere', invalid: true },
  ];
  assert.equal(Buffer.byteLength(portuguese), 1034 + 26, 'the sample text has 26 accented letters');
  for (const { text, says, invalid = false } of cases) {
    await page.fill('#justificativa', text);
    assert.equal(await page.textContent('#justificativa-contagem'), says, `for ${text.length} UTF-16 units`);
    assert.equal(await page.getAttribute('#justificativa', 'aria-invalid'), invalid ? 'true' : null);
  }
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

// A typing pause is one announcement: the save, and the room left only when it runs short.
test('one announcement per typing pause', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'anuncios' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-7'));
  await page.evaluate(() => {
    window.anuncios = [];
    const status = document.getElementById('nps-status');
    new MutationObserver(() => { if (status.textContent) window.anuncios.push(status.textContent); })
      .observe(status, { childList: true, characterData: true, subtree: true });
  });
  await page.focus('#justificativa');
  await expectSave(page, page, () => page.keyboard.type('Gostei. Muito.'), (body) => body.justificativa === 'Gostei. Muito.');
  await page.waitForTimeout(1200);
  assert.deepEqual(await page.evaluate(() => window.anuncios), ['Motivo salvo.']);
  await page.evaluate(() => { window.anuncios = []; });
  await expectSave(page, page, () => page.fill('#justificativa', 'a'.repeat(1850)), (body) => 'justificativa' in body);
  await page.waitForTimeout(1200);
  assert.deepEqual(await page.evaluate(() => window.anuncios), ['Motivo salvo. Restam 150 de 2.000 bytes.']);
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('a text over the limit is never dropped: the score is saved, the finish waits for a shorter text', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'longo' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-6'));
  const sent = [];
  page.on('request', (request) => { if (request.method() === 'PATCH') sent.push(request.postDataJSON()); });
  await page.fill('#justificativa', 'é'.repeat(1002));
  assert.equal(await page.textContent('#nps-status'), 'Texto longo demais: apague os últimos 2 caracteres.',
    'passing the limit is told at once');
  const border = await page.$eval('#justificativa', (e) => getComputedStyle(e).borderColor);
  assert.equal(border, 'rgb(185, 28, 28)', 'the field shows the error');

  await page.click('#finalizar');
  await page.waitForFunction(() => document.getElementById('nps-erro').textContent !== '');
  assert.equal(await page.textContent('#nps-erro'),
    'O motivo passou do limite: encurte-o antes de enviar. Texto longo demais: apague os últimos 2 caracteres.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'justificativa', 'the text to shorten has the focus');
  assert.equal(await page.isVisible('#nps-obrigado'), false);
  await page.waitForTimeout(1000);
  assert.deepEqual(sent.filter((body) => body.finalizar || 'justificativa' in body), [], 'nothing finished, no text cut');
  assert.equal(readRegistro(produto, id).status, 'pedido');
  await screenshot(page, 'over-limit-finish-held');

  // Shortened, the text is saved, then the answer finished with it.
  await expectSave(page, page, () => page.fill('#justificativa', 'é'.repeat(1000)), (body) => 'justificativa' in body);
  assert.equal(await page.getAttribute('#justificativa', 'aria-invalid'), null);
  assert.equal(await page.textContent('#justificativa-contagem'), 'restam 0 de 2.000 bytes');
  await expectSave(page, page, () => page.click('#finalizar'), (body) => body.finalizar === true);
  const row = readRegistro(produto, id);
  assert.deepEqual({ status: row.status, nota: row.nota, chars: row.justificativa.length },
    { status: 'respondido', nota: 6, chars: 1000 });
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

// While the server is down the form tries again by itself, waiting longer each time (1, 2, 4 s
// ...), and the save goes through as soon as the server is back, with nobody pressing anything.
test('a save lost while the server is down goes through when it comes back', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'volta' });
  const { page, problems } = await env.newPage();
  await page.clock.install();
  await page.goto(formUrl(env.baseUrl, produto, id));
  let attempts = 0;
  await page.route('**/api/nps/**', (route) => { attempts++; return route.abort('connectionrefused'); });
  await page.click('#nota-8');
  await page.waitForSelector('#nps-root[data-estado="erro"]');
  assert.match(await page.textContent('#nps-erro'), /O servidor da pesquisa não respondeu/,
    'the network is fine: the words say the server did not answer');
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.getElementById('nps-root').dataset.estado === 'erro');
  await page.clock.runFor(1500);
  assert.equal(attempts, 2, 'the second wait is longer than the first');
  await page.clock.runFor(600);
  await page.waitForFunction(() => document.getElementById('nps-root').dataset.estado === 'erro');
  assert.equal(attempts, 3);

  await page.unroute('**/api/nps/**');
  await expectSave(page, page, () => page.clock.runFor(4000));
  assert.equal(readRegistro(produto, id).nota, 8);
  assert.equal(await page.textContent('#nps-erro'), '');
  assert.equal(await page.textContent('#nps-status'), 'Nota 8 salva.');
  assert.equal(await page.getAttribute('#nps-form', 'data-nota-pendente'), null);
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('a double click on the button finishes once and announces once', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'duplo' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-10'));
  await page.evaluate(() => {
    window.anuncios = [];
    new MutationObserver(() => window.anuncios.push(document.getElementById('nps-status').textContent))
      .observe(document.getElementById('nps-status'), { childList: true, characterData: true, subtree: true });
  });
  const finishing = [];
  page.on('request', (request) => {
    if (request.method() === 'PATCH' && request.postDataJSON()?.finalizar) finishing.push(request);
  });
  // The reply is held back, so the second click lands while the first is in flight.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/nps/**', async (route) => { await held; await route.continue(); });
  await page.dblclick('#finalizar');
  assert.equal(await page.getAttribute('#finalizar', 'aria-disabled'), 'true', 'the button is disabled in flight');
  await page.click('#finalizar', { force: true });
  release();
  await page.waitForSelector('#nps-obrigado');
  await page.waitForSelector('#nps-root[data-estado="salvo"]');
  assert.equal(finishing.length, 1);
  assert.deepEqual((await page.evaluate(() => window.anuncios)).filter((t) => t !== ''), ['Enviando…'],
    'one announcement, then the thank-you');
  assert.equal(readRegistro(produto, id).status, 'respondido');
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('a right-to-left justification is shown right to left', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'rtl' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-8'));
  const text = 'الخدمة ممتازة والتوصيل سريع';
  await page.fill('#justificativa', text);
  const direction = (selector) => page.$eval(selector, (e) => ({
    dir: e.matches(':dir(rtl)') ? 'rtl' : 'ltr',
    style: getComputedStyle(e).fontStyle,
  }));
  assert.deepEqual(await direction('#justificativa'), { dir: 'rtl', style: 'normal' });
  await expectSave(page, page, () => page.click('#finalizar'), (body) => body.finalizar === true);
  assert.equal(await page.textContent('#nps-obrigado-justificativa'), text);
  assert.deepEqual(await direction('#nps-obrigado-justificativa'), { dir: 'rtl', style: 'normal' });
  await page.reload();
  assert.deepEqual(await direction('#nps-obrigado-justificativa'), { dir: 'rtl', style: 'normal' });
  assert.deepEqual(await direction('#justificativa'), { dir: 'rtl', style: 'normal' });
  await screenshot(page, 'rtl-finished');
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});
