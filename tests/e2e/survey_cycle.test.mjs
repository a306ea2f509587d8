// The survey as the demo host page /teste.html runs it through the integration kit, served by
// a site of its own (localhost) as a host product would: ask,
// answer the form in the frame, finish, and be refused when asking again. The stored row must
// hold what was clicked and typed. The host page itself: the survey window takes the focus and
// gives it back, closing it keeps what was typed, the page shows the snippet it runs and the
// kit's events, and rejected requests are told in words at the field to correct.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  expectSave, psqlJson, readRegistro, screenshot, startEnvironment, startHostSite, testePageFor, uniqueName,
} from './lib/harness.mjs';

let env;
let host;
let produto;
let testePage;
before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_ciclo');
  // The demo page served by another site, as a host product serves its own pages.
  host = await startHostSite({ '/teste.html': testePageFor(env.baseUrl) });
  testePage = `${host.otherSite}/teste.html`;
});
after(async () => {
  await host?.close();
  await env?.stop();
});

// Fills the host page's request form and asks; resolves with the status line it shows.
async function ask(page, usuario) {
  // Typed in capitals: the service normalises the name, the host passes it on as typed.
  await page.fill('#pedido input[name="produto_nome"]', produto.toUpperCase());
  await page.fill('#pedido input[name="inquilino_codigo"]', 'inq-1');
  await page.fill('#pedido input[name="inquilino_nome"]', 'Inquilino Um');
  await page.fill('#pedido input[name="usuario_codigo"]', usuario);
  await page.fill('#pedido input[name="usuario_nome"]', 'Maria da Silva');
  await page.fill('#pedido input[name="usuario_email"]', 'Maria@Example.com');
  const answered = page.waitForResponse((response) => response.url().endsWith('/api/nps/pedido'));
  await page.click('#enviar');
  await answered;
  await page.waitForSelector('#enviar:not([disabled])');
  return page.textContent('#status');
}

// The reply NPS.pedir resolved with, as the page shows it.
function grantedId(replyText) {
  const reply = JSON.parse(replyText);
  assert.equal(reply.pode_abrir, true, replyText);
  return reply.id;
}

// The form in the kit's window, once the window is shown.
async function formFrame(page) {
  await page.waitForSelector('[data-nps] [role="dialog"]:not(.p)');
  const frame = await (await page.$('[data-nps] iframe')).contentFrame();
  await frame.waitForSelector('#nps-form');
  return frame;
}

const surveyShown = async (page) => (await page.$('[data-nps]')) !== null;

const countPedidos = (usuario) => psqlJson(
  `select count(*) from nps_${produto} where inquilino_codigo = 'inq-1' and usuario_codigo = :'u'`,
  { u: usuario });

test('full cycle: ask, answer in the frame, finish, refused afterwards', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(testePage);
  assert.match(await ask(page, 'ciclo'), /liberada/);
  const id = grantedId(await page.textContent('#json'));
  const frame = await formFrame(page);
  assert.equal(await frame.getAttribute('#nps-form', 'data-status'), 'pedido');

  await expectSave(page, frame, () => frame.click('#nota-9'));
  await frame.fill('#justificativa', '  Atendimento excelente,\nentrega rápida.  ');
  await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
  await frame.waitForSelector('#nps-obrigado');
  assert.equal(await frame.getAttribute('#nps-form', 'data-status'), 'respondido');
  assert.equal(await frame.textContent('#nps-obrigado-nota'), '9');
  assert.equal(await frame.textContent('#nps-obrigado-justificativa'), 'Atendimento excelente,\nentrega rápida.');
  assert.equal(await frame.inputValue('#justificativa'), 'Atendimento excelente,\nentrega rápida.', 'the stored text replaces the typed one');
  assert.equal(await frame.isHidden('#justificativa'), true, 'the thank-you stands alone');
  assert.equal(await frame.textContent('#nps-status'), '', 'the thank-you says it, nothing repeats it');
  await page.waitForFunction(() => document.getElementById('eventos').textContent.includes('finalizado'));
  assert.match(await page.textContent('#eventos'), new RegExp(`finalizado \\{"id":"${id}","nota":9\\}`));
  await screenshot(page, 'cycle-finished');

  const row = await readRegistro(produto, id);
  assert.deepEqual(
    { status: row.status, nota: row.nota, justificativa: row.justificativa, origem: row.origem },
    { status: 'respondido', nota: 9, justificativa: 'Atendimento excelente,\nentrega rápida.', origem: 'widget_iframe' });
  assert.notEqual(row.respondido_em, null);

  assert.match(await ask(page, 'ciclo'), /resposta_recente/);
  assert.equal(await surveyShown(page), false, 'no form is shown for a refusal');
  assert.equal(countPedidos('ciclo'), 1);
  await screenshot(page, 'cycle-refused-recent-answer');
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});

test('asking again while the request is open is refused', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(testePage);
  assert.match(await ask(page, 'aberto'), /liberada/);
  const id = grantedId(await page.textContent('#json'));
  await formFrame(page);

  assert.match(await ask(page, 'aberto'), /pedido_em_aberto/);
  assert.equal(await surveyShown(page), false);
  assert.equal(countPedidos('aberto'), 1);
  assert.equal((await readRegistro(produto, id)).status, 'pedido');
  await screenshot(page, 'cycle-refused-open-request');
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});

// The host page's request form filled with `fields` in place of these defaults.
async function fillPedido(page, fields) {
  const values = {
    produto_nome: produto, inquilino_codigo: 'inq-1', inquilino_nome: 'Inquilino Um',
    usuario_codigo: 'u', usuario_nome: 'Maria da Silva', usuario_email: '', usuario_telefone: '',
    ...fields,
  };
  for (const [name, value] of Object.entries(values)) {
    await page.fill(`#pedido input[name="${name}"]`, value);
  }
}

// Runs `send` and resolves with the reply once the page has taken it in.
async function sendPedido(page, send) {
  const answered = page.waitForResponse((response) => response.url().endsWith('/api/nps/pedido'));
  await send();
  const reply = await answered;
  await page.waitForSelector('#enviar:not([disabled])');
  return reply;
}

// Resolves once `holds()` is true of the database, polling it for up to kRowTimeoutMs.
const kRowTimeoutMs = 20_000;
async function waitForRow(holds, what) {
  const deadline = Date.now() + kRowTimeoutMs;
  while (!holds()) {
    if (Date.now() > deadline) throw new Error(`not stored within ${kRowTimeoutMs} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The focused element's id; inside the kit's window, "nps:" and its tag.
const activeId = (page) => page.evaluate(() => {
  const inner = document.activeElement?.shadowRoot?.activeElement;
  return inner ? `nps:${inner.tagName.toLowerCase()}` : document.activeElement?.id ?? '';
});

test('the survey window takes the focus, gives it back when closed and keeps what was typed', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(testePage);
  await fillPedido(page, { usuario_codigo: 'janela' });
  await page.focus('#enviar');
  await sendPedido(page, () => page.keyboard.press('Enter'));
  const id = grantedId(await page.textContent('#json'));
  const frame = await formFrame(page);
  assert.equal(await page.getByRole('dialog', { name: 'Pesquisa de satisfação' }).isVisible(), true);
  assert.equal(await activeId(page), 'nps:iframe', 'the opened window has the focus');
  await page.keyboard.press('Tab');
  assert.equal(await frame.evaluate(() => document.activeElement?.id), 'nota-1', 'Tab goes on into the form');
  await screenshot(page, 'host-window-open');

  // Closed right after typing, before the form's own pause: the text must still be stored. The
  // save may outlive the frame, where the browser reports no reply, so the row is what is awaited.
  const text = 'Fechei logo depois de escrever.';
  await expectSave(page, frame, () => frame.click('#nota-5'));
  await frame.fill('#justificativa', text);
  await page.click('[data-nps] button[aria-label="Fechar pesquisa"]');
  assert.equal(await surveyShown(page), false);
  assert.equal(await activeId(page), 'enviar', 'closing gives the focus back to the button that opened it');
  await waitForRow(() => readRegistro(produto, id).justificativa === text, 'the justification typed before closing');

  const refused = await sendPedido(page, () => page.click('#enviar'));
  assert.equal((await refused.json()).motivo, 'pedido_em_aberto');
  assert.match(await page.textContent('#status'), /recusada.*nos últimos 10 dias.*pedido_em_aberto/s);

  // Another user gets a window of their own; Escape closes it.
  await page.click('#novo-usuario');
  assert.notEqual(await page.inputValue('#usuario_codigo'), 'janela');
  await sendPedido(page, () => page.click('#enviar'));
  await formFrame(page);
  assert.equal(await activeId(page), 'nps:iframe');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('[data-nps]') === null);
  assert.equal(await activeId(page), 'enviar');
  assert.match(await page.textContent('#eventos'), /aberto.*fechado/s);

  // The snippet the page shows is the one it runs, with this service's address.
  const snippet = await page.textContent('#trecho');
  assert.ok(snippet.includes(`<script src="${env.baseUrl}/static/nps/embed.js" async></script>`), snippet);
  const stub = await page.evaluate(() => document.head.querySelector('script:not([src])').textContent);
  assert.ok(snippet.startsWith(`<script>${stub}</script>`), snippet);
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});

test('the preview button shows the real form and asks the service nothing', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(testePage);
  const asked = [];
  page.on('request', (request) => { if (request.url().endsWith('/api/nps/pedido')) asked.push(request); });
  await fillPedido(page, { usuario_codigo: 'previa' });
  await page.click('#previa');
  const frame = await formFrame(page);
  assert.match(await page.textContent('#status'), /Prévia aberta/);
  assert.match(await frame.textContent('#nps-previa'), /nada do que você responder aqui é registrado/);
  await expectSave(page, frame, () => frame.click('#nota-10'));
  await page.waitForFunction(() => document.getElementById('eventos').textContent.includes('salvo'));
  assert.match(await page.textContent('#eventos'), /salvo \{"id":"previa","nota":10,"previa":true\}/);
  assert.equal(asked.length, 0);
  assert.equal(countPedidos('previa'), 0);
  await screenshot(page, 'host-preview');
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});

test('a rejected request is told in words at the field to correct', { timeout: 120_000 }, async (t) => {
  const cases = [
    { name: 'e-mail without @', fields: { usuario_email: 'maria.example.com' },
      code: 'usuario_email invalido', field: 'usuario_email', words: /E-mail inválido/, fix: 'maria@example.com' },
    { name: 'product name with a space', fields: { produto_nome: 'Loja Virtual' },
      code: 'produto_invalido', field: 'produto_nome', words: /Nome de produto não aceito/, fix: produto },
    { name: 'blank user name', fields: { usuario_nome: '   ' },
      code: 'usuario_nome invalido', field: 'usuario_nome', words: /Informe o nome do usuário/, fix: 'Maria' },
    { name: 'telephone over 64 bytes', fields: { usuario_telefone: '9'.repeat(65) },
      code: 'usuario_telefone invalido', field: 'usuario_telefone', words: /64 bytes/, fix: '11 91234-5678' },
  ];
  for (const [index, { name, fields, code, field, words, fix }] of cases.entries()) {
    await t.test(name, async () => {
      const usuario = `rejeitado${index}`;
      const { page, problems } = await env.newPage();
      await page.goto(testePage);
      await fillPedido(page, { usuario_codigo: usuario, ...fields });
      const reply = await sendPedido(page, () => page.click('#enviar'));
      assert.equal(reply.status(), 400);
      assert.deepEqual(await reply.json(), { error: code });

      const status = await page.textContent('#status');
      assert.match(status, /Pedido não aceito/);
      assert.ok(status.includes(code), status);
      assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), 'true');
      assert.equal(await activeId(page), field, 'the field to correct has the focus');
      assert.match(await page.textContent(`#${field}-erro`), words);
      assert.equal(await page.isVisible(`#${field}-erro`), true);
      const describedBy = (await page.getAttribute(`#${field}`, 'aria-describedby')).split(' ');
      assert.ok(describedBy.includes(`${field}-erro`), 'the message is the field\'s description');
      assert.equal(await surveyShown(page), false);
      assert.equal(countPedidos(usuario), 0);
      await screenshot(page, `host-rejected-${index + 1}`);

      // Corrected, the request is granted and the marks are gone.
      await page.fill(`#${field}`, fix);
      await sendPedido(page, () => page.click('#enviar'));
      assert.match(await page.textContent('#status'), /liberada/);
      assert.equal(await page.getAttribute(`#${field}`, 'aria-invalid'), null);
      assert.equal(await page.isHidden(`#${field}-erro`), true);
      assert.equal(countPedidos(usuario), 1);
      assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
      await page.close();
    });
  }
});
