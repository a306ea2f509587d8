// The form opened directly by its address: saved values survive a reload before and after
// finishing, failed saves are told in words, and the layout holds at 320 px without moving
// when a save comes back.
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
      provoke: (page) => expectSave(page, page, () => page.fill('#justificativa', 'é'.repeat(1001))),
      message: /2000 bytes/,
      row: { status: 'pedido', nota: null, justificativa: null },
    },
    {
      name: 'record gone from the database',
      provoke: async (page, id) => {
        deleteRegistro(produto, id);
        await expectSave(page, page, () => page.click('#nota-3'));
      },
      message: /erro no servidor/,
      row: null,
    },
    {
      name: 'finishing without a score',
      provoke: (page) => page.click('#finalizar'),
      message: /Escolha uma nota/,
      row: { status: 'pedido', nota: null, justificativa: null },
    },
  ];
  for (const [index, { name, provoke, message, row }] of cases.entries()) {
    await t.test(name, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `erro${index}` });
      const { page, problems } = await env.newPage();
      await page.goto(formUrl(env.baseUrl, produto, id));
      await provoke(page, id);
      await page.waitForFunction(() => document.getElementById('nps-erro').textContent !== '');
      assert.match(await page.textContent('#nps-erro'), message);
      assert.equal(await page.textContent('#nps-status'), '', 'nothing is announced as saved');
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

test('the form fits 320 px, keeps AA contrast and does not move when a save returns', { timeout: 120_000 }, async (t) => {
  for (const width of [320, 1024]) {
    await t.test(`${width} px wide`, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `largura${width}` });
      const { page, problems } = await env.newPage();
      await page.setViewportSize({ width, height: 700 });
      await page.goto(formUrl(env.baseUrl, produto, id));
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the ${width}px frame`);

      const boxes = () => page.evaluate(() => ['nota-10', 'justificativa', 'finalizar', 'nps-status']
        .map((id) => document.getElementById(id).getBoundingClientRect())
        .map(({ x, y, width: w, height: h }) => ({ x, y, w, h })));
      const before = await boxes();
      await expectSave(page, page, () => page.click('#nota-10'));
      await page.waitForFunction(() => document.getElementById('nps-status').textContent !== '');
      assert.deepEqual(await boxes(), before, 'the save moved the form');
      const contrast = await lowestContrast(page, [
        '.nps-titulo', '.nps-pergunta', '.nps-dica', 'label[for="nota-1"]', 'label[for="nota-10"]',
        '.nps-rotulo', '.nps-opcional', '#justificativa', '#justificativa-contagem', '#finalizar',
        '#nps-status']);
      assert.ok(contrast.ratio >= 4.5, `${contrast.selector} has a contrast of ${contrast.ratio.toFixed(2)}:1`);
      await screenshot(page, `layout-${width}`);
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});
