// The survey as a host runs it, from the test page /teste.html: ask, answer the form in the
// frame, finish, and be refused when asking again. The stored row must hold what was clicked
// and typed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  expectSave, psqlJson, readRegistro, screenshot, startEnvironment, uniqueName,
} from './lib/harness.mjs';

let env;
let produto;
before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_ciclo');
});
after(async () => { await env?.stop(); });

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

function grantedId(replyText) {
  const reply = JSON.parse(replyText.slice(replyText.indexOf('\n') + 1));
  assert.equal(reply.pode_abrir, true, replyText);
  return reply.id;
}

async function formFrame(page) {
  const frame = await (await page.waitForSelector('#frame')).contentFrame();
  await frame.waitForSelector('#nps-form');
  return frame;
}

const countPedidos = (usuario) => psqlJson(
  `select count(*) from nps_${produto} where inquilino_codigo = 'inq-1' and usuario_codigo = :'u'`,
  { u: usuario });

test('full cycle: ask, answer in the frame, finish, refused afterwards', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(`${env.baseUrl}/teste.html`);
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
  assert.match(await frame.textContent('#nps-status'), /Obrigado/);
  await screenshot(page, 'cycle-finished');

  const row = await readRegistro(produto, id);
  assert.deepEqual(
    { status: row.status, nota: row.nota, justificativa: row.justificativa, origem: row.origem },
    { status: 'respondido', nota: 9, justificativa: 'Atendimento excelente,\nentrega rápida.', origem: 'widget_iframe' });
  assert.notEqual(row.respondido_em, null);

  assert.match(await ask(page, 'ciclo'), /resposta_recente/);
  assert.equal(await page.isHidden('#formulario'), true, 'no form is shown for a refusal');
  assert.equal(countPedidos('ciclo'), 1);
  await screenshot(page, 'cycle-refused-recent-answer');
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});

test('asking again while the request is open is refused', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(`${env.baseUrl}/teste.html`);
  assert.match(await ask(page, 'aberto'), /liberada/);
  const id = grantedId(await page.textContent('#json'));
  await formFrame(page);

  assert.match(await ask(page, 'aberto'), /pedido_em_aberto/);
  assert.equal(await page.isHidden('#formulario'), true);
  assert.equal(countPedidos('aberto'), 1);
  assert.equal((await readRegistro(produto, id)).status, 'pedido');
  await screenshot(page, 'cycle-refused-open-request');
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});
