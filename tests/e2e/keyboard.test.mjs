// Answering the form with the keyboard alone: the first view is the scale alone, and once a
// score is chosen Tab reaches the justification and the finish button in that order, the focused score is visibly marked, Enter and Space choose a
// score without submitting, arrows move it with one save after the last step (not one per
// step), a save never takes the focus away, and the thank-you takes the focus after finishing.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createPedido, expectSave, formUrl, readRegistro, screenshot, startEnvironment, uniqueName,
} from './lib/harness.mjs';

let env;
before(async () => { env = await startEnvironment(); });
after(async () => { await env?.stop(); });

const activeId = (page) => page.evaluate(() => document.activeElement?.id ?? '');

test('keyboard only: choose, move, justify and finish', { timeout: 120_000 }, async (t) => {
  // Capitals and a hyphen in the URL: the page must still save under the normalised name.
  const produto = uniqueName('e2e_teclado');
  const segment = produto.toUpperCase().replace('_', '-');

  for (const firstKey of ['Enter', 'Space']) {
    await t.test(`first score chosen with ${firstKey}`, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `u_${firstKey}` });
      const { page, problems } = await env.newPage();
      await page.goto(formUrl(env.baseUrl, segment, id));

      // What a screen reader announces: the question names the group, each score its number.
      const scale = page.getByRole('group', { name: /Em uma escala de 1 a 10/ });
      assert.equal(await scale.getByRole('radio').count(), 10);
      assert.equal(await scale.getByRole('radio', { name: /^7$/ }).count(), 1);
      const followUp = async () => [
        await page.getByRole('textbox', { name: /Quer contar o motivo da sua nota\? \(opcional\)/ }).count(),
        await page.getByRole('button', { name: 'Enviar' }).count()];
      assert.deepEqual(await followUp(), [0, 0], 'the first view is the scale alone');

      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'nota-1', 'Tab enters the scale at its first score');
      const outline = await page.$eval('label[for="nota-1"]', (label) => {
        const style = getComputedStyle(label);
        return { style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
      });
      assert.notEqual(outline.style, 'none', 'the focused score shows a focus ring');
      assert.ok(outline.width >= 2, `focus ring of ${outline.width}px is too thin to see`);

      await page.evaluate(() => { document.activeElement.marcado = true; });
      await expectSave(page, page, () => page.keyboard.press(firstKey));
      assert.equal(await activeId(page), 'nota-1', 'the focus survives the fragment being merged');
      assert.equal(await page.evaluate(() => document.activeElement.marcado), true, 'the focused element is the same one');
      assert.equal((await readRegistro(produto, id)).nota, 1);
      assert.equal((await readRegistro(produto, id)).status, 'pedido', `${firstKey} chose, it did not finish`);
      assert.deepEqual(await followUp(), [1, 1], 'the follow-up shows once a score is chosen');

      const sent = [];
      page.on('request', (request) => { if (request.method() === 'PATCH') sent.push(request.postDataJSON()); });
      await expectSave(page, page, async () => {
        for (let step = 0; step < 6; step++) await page.keyboard.press('ArrowRight');
      });
      assert.deepEqual(sent, [{ nota: 7 }], 'one save after the arrows stopped');
      assert.equal(await activeId(page), 'nota-7');
      assert.equal(await page.isChecked('#nota-7'), true);
      assert.equal((await readRegistro(produto, id)).nota, 7);

      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'justificativa');
      const text = 'Rápido e fácil de usar.';
      // Leaving the field saves it at once, without waiting for the typing pause.
      await expectSave(page, page, async () => {
        await page.keyboard.type(text);
        await page.keyboard.press('Tab');
      }, (body) => body.justificativa === text);
      assert.equal(await activeId(page), 'finalizar');
      assert.equal((await readRegistro(produto, id)).justificativa, text);

      await expectSave(page, page, () => page.keyboard.press('Enter'), (body) => body.finalizar === true);
      await page.waitForSelector('#nps-obrigado');
      assert.equal(await activeId(page), 'nps-obrigado', 'the thank-you takes the focus from the hidden button');
      assert.equal(await page.textContent('#nps-status'), '', 'the thank-you is announced by itself, once');
      const row = await readRegistro(produto, id);
      assert.equal(row.status, 'respondido');
      assert.equal(row.nota, 7);
      assert.equal(row.justificativa, text);
      assert.notEqual(row.respondido_em, null);

      await screenshot(page, `keyboard-${firstKey.toLowerCase()}`);

      // "Mudar resposta" brings the fields back with the focus on the chosen score.
      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'nps-mudar');
      await page.keyboard.press('Enter');
      assert.equal(await activeId(page), 'nota-7');
      assert.equal(await page.isHidden('#nps-obrigado'), true);
      await expectSave(page, page, async () => {
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('Tab');
      });
      assert.equal(await activeId(page), 'justificativa', 'leaving the scale saved at once and kept the focus');
      assert.equal((await readRegistro(produto, id)).nota, 6);
      assert.equal(await page.isVisible('#justificativa'), true, 'a save while changing keeps the fields shown');
      assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
      await page.close();
    });
  }
});
