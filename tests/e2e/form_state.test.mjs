// The form opened directly by its address: saved values survive a reload before and after
// finishing; failed saves are told in fixed words (never the reply's body), tried again on
// request and when the connection returns, and a failed score does not look saved; a text over
// the limit does not stop the score and the finish; a double click finishes once; a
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
      name: 'justification over 2000 bytes',
      // 1001 two-byte letters: 1001 characters but 2002 bytes, over the limit the server counts.
      // Nothing is sent for it.
      provoke: (page) => page.fill('#justificativa', 'é'.repeat(1001)),
      message: /passou do limite de 2\.000 caracteres e não foi salvo/,
      row: { status: 'pedido', nota: null, justificativa: null },
    },
    {
      name: 'record gone from the database',
      provoke: async (page, id) => {
        deleteRegistro(produto, id);
        await expectSave(page, page, () => page.click('#nota-3'));
      },
      message: /^A nota 3 ainda não foi salva\. Houve uma falha no servidor\.$/,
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
      message: /^A nota 3 ainda não foi salva\. Houve uma falha no servidor\.$/,
      retry: true,
      row: { status: 'pedido', nota: null, justificativa: null },
    },
    {
      name: 'finishing without a score',
      provoke: (page) => page.click('#finalizar'),
      message: /Escolha uma nota/,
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
      const before = await boxes();
      await expectSave(page, page, () => page.click('#nota-10'));
      await page.waitForFunction(() => document.getElementById('nps-status').textContent !== '');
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
  await page.unroute('**/api/nps/**');
  await expectSave(page, page, () => page.click('#nps-tentar'));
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

test('a text over the limit: score and finish are saved, the text is marked and told', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'longo' });
  const { page, problems } = await env.newPage();
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-6'));
  assert.equal(await page.textContent('#justificativa-contagem'), 'Até 2.000 caracteres');
  await page.fill('#justificativa', 'a'.repeat(1990));
  assert.equal(await page.textContent('#justificativa-contagem'), 'restam 10 caracteres');
  // Three two-byte letters more: 2004 bytes, two characters to delete.
  await page.fill('#justificativa', 'a'.repeat(1998) + 'ééé');
  assert.equal(await page.textContent('#justificativa-contagem'), 'Texto longo demais: apague 2 caracteres');
  assert.equal(await page.getAttribute('#justificativa', 'aria-invalid'), 'true');
  assert.equal(await page.textContent('#justificativa-aviso'), 'Texto longo demais: apague 2 caracteres',
    'passing the limit is told to screen readers at once');
  assert.equal(await page.getAttribute('#justificativa-aviso', 'aria-live'), 'polite');
  const border = await page.$eval('#justificativa', (e) => getComputedStyle(e).borderColor);
  assert.equal(border, 'rgb(185, 28, 28)', 'the field shows the error');

  await expectSave(page, page, () => page.click('#finalizar'), (body) => body.finalizar === true);
  const row = readRegistro(produto, id);
  assert.deepEqual({ status: row.status, nota: row.nota, justificativa: row.justificativa },
    { status: 'respondido', nota: 6, justificativa: null });
  assert.match(await page.textContent('#nps-erro'), /^Sua nota foi enviada\. O motivo passou do limite de 2\.000 caracteres/);
  assert.equal(await page.isVisible('#justificativa'), true, 'the text stays in view to be shortened');
  await screenshot(page, 'over-limit-finished');

  // Shortened, the text is saved.
  await expectSave(page, page, () => page.fill('#justificativa', 'a'.repeat(1998) + 'é'), (body) => 'justificativa' in body);
  assert.equal(readRegistro(produto, id).justificativa.length, 1999);
  assert.equal(await page.getAttribute('#justificativa', 'aria-invalid'), null);
  assert.equal(await page.textContent('#justificativa-contagem'), 'restam 0 caracteres');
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
  assert.deepEqual((await page.evaluate(() => window.anuncios)).filter((t) => t === 'Resposta enviada.'), ['Resposta enviada.']);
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
