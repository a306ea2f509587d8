// A justification full of markup and script is stored as typed and shown back as text, both in
// the fragment a save returns and in the page rendered on reload: nothing runs, no dialog opens,
// no element is added.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createPedido, expectSave, formUrl, readRegistro, screenshot, startEnvironment, uniqueName,
} from './lib/harness.mjs';

let env;
before(async () => { env = await startEnvironment(); });
after(async () => { await env?.stop(); });

const kHostile = [
  { name: 'script element', text: '<script>window.__pwned = "script"; alert("script")</script>' },
  { name: 'event handlers', text: '<img src=x onerror="window.__pwned=1;alert(1)"><svg onload=alert(2)>' },
  { name: 'leaving the textarea', text: '</textarea><script>alert("rcdata")</script><textarea>' },
  { name: 'leaving attributes', text: '" autofocus onfocus="alert(3)" x=\' \'onfocus=alert(4) ' },
  { name: 'entities and template text', text: '&lt;b&gt; &amp; {{.ID}} ${1+1} <b id="injected">negrito</b>' },
];

async function answer(page, produto, id, text) {
  await page.goto(formUrl(env.baseUrl, produto, id));
  await expectSave(page, page, () => page.click('#nota-6'));
  await page.fill('#justificativa', text);
  await expectSave(page, page, () => page.click('#finalizar'), (body) => body.finalizar === true);
  await page.waitForSelector('#nps-obrigado-justificativa');
}

// What must stay the same whatever the justification holds.
const shape = (page) => page.evaluate(() => ({
  elements: document.getElementsByTagName('*').length,
  scripts: document.scripts.length,
  injected: document.getElementById('injected') !== null,
  pwned: window.__pwned ?? null,
}));

test('hostile justifications are shown as text and run nothing', { timeout: 180_000 }, async (t) => {
  const produto = uniqueName('e2e_escape');
  const { page: plainPage } = await env.newPage();
  await answer(plainPage, produto, await createPedido(env.baseUrl, { produto, usuario: 'plain' }),
      'Um texto comum.');
  await plainPage.reload();
  const expectedShape = await shape(plainPage);
  await plainPage.close();

  for (const [index, { name, text }] of kHostile.entries()) {
    await t.test(name, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `hostile${index}` });
      const { page, problems } = await env.newPage();
      await answer(page, produto, id, text);

      // The fragment a save returns, put in place by the page's script.
      assert.equal(await page.textContent('#nps-obrigado-justificativa'), text.trim());
      assert.deepEqual(await shape(page), expectedShape);

      // The whole page rendered by the server.
      await page.reload();
      assert.equal(await page.inputValue('#justificativa'), text.trim());
      assert.equal(await page.textContent('#nps-obrigado-justificativa'), text.trim());
      assert.deepEqual(await shape(page), expectedShape);
      await page.focus('#justificativa');
      await page.keyboard.press('Tab');

      assert.equal((await readRegistro(produto, id)).justificativa, text.trim());
      await screenshot(page, `escaping-${index + 1}`);
      assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
      await page.close();
    });
  }
});
