// The results dashboard as its readers use it, in Chromium: sign in with a key, read the
// product's figures, filter the answers, page through them, export the CSV, sign out; and
// axe-core finds no violation on any page, light and dark, at desktop and phone sizes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  axeViolations, createPedido, psqlJson, screenshot, startEnvironment, uniqueName,
} from './lib/harness.mjs';

const kKey = `npsk_${crypto.randomBytes(32).toString('base64url')}`;
let env;
let dir;
let produto;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nps-e2e-painel-'));
  produto = uniqueName('e2e_painel');
  const digest = crypto.createHash('sha256').update(kKey).digest('hex');
  fs.writeFileSync(path.join(dir, 'chaves'), `${digest} e2e ${produto}\n`, { mode: 0o600 });
  env = await startEnvironment({ env: { PAINEL_CHAVES: path.join(dir, 'chaves') } });
  // The table as the service makes it, then 70 answers of the last days over three tenants:
  // more than one page, every category, comments with markup and right-to-left text.
  await createPedido(env.baseUrl, { produto, inquilino: 't0', usuario: 'u0' });
  psqlJson(`
    insert into nps_${produto} (inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome,
        status, nota, justificativa, pedido_criado_em, respondido_em)
    select 't' || (i % 3), 'Cliente ' || (i % 3), 'u' || i, 'Pessoa ' || i, 'respondido',
           1 + i % 10,
           case when i = 3 then '<b>negrito?</b> não' when i = 4 then 'مرحبا بالعالم'
                else 'Comentário ' || i end,
           now() - i * interval '1 hour' - interval '5 minutes', now() - i * interval '1 hour'
      from generate_series(1, 70) i`);
});
after(async () => {
  await env?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function signIn(page) {
  await page.goto(`${env.baseUrl}/painel`);
  await page.fill('#chave', kKey);
  await Promise.all([page.waitForURL(`${env.baseUrl}/painel`), page.click('button[type=submit]')]);
}

test('sign in, read, filter, page, export and sign out', { timeout: 120_000 }, async () => {
  const { page, problems } = await env.newPage();
  await page.goto(`${env.baseUrl}/painel`);
  assert.equal(await page.locator('#chave').getAttribute('type'), 'password');
  await page.fill('#chave', 'npsk_errada');
  await page.click('button[type=submit]');
  assert.match(await page.locator('[role=alert]').innerText(), /Chave não reconhecida/);

  await signIn(page);
  await page.click(`a[href="/painel/${produto}"]`);
  await page.waitForURL(`${env.baseUrl}/painel/${produto}`);
  // Each score 7 times: 14 promoters, 14 passives, 42 detractors.
  assert.equal(await page.locator('.cartao.destaque .nps-grande').innerText(), '-40');
  assert.match(await page.locator('.cartao.destaque').innerText(), /Intervalo de 95 %: -58,7 a -21,3/);
  assert.equal(await page.locator('table.inquilinos tbody tr').count(), 3);
  await screenshot(page, 'painel-produto');

  // The answers, filtered to detractors through the form (no script on the page).
  await page.click(`a[href^="/painel/${produto}/respostas"]`);
  await page.selectOption('#f-categoria', 'detrator');
  await Promise.all([page.waitForURL(/categoria=detrator/), page.click('form.filtros button')]);
  const detratores = page.locator('li.resposta');
  assert.equal(await detratores.count(), 42);  // scores 1-6 of 70 answers
  assert.equal(await page.locator('li.resposta:not(.detrator)').count(), 0);
  assert.equal(await page.locator('li.resposta .texto', { hasText: 'negrito?' }).innerText(),
    '<b>negrito?</b> não');
  assert.equal(await page.locator('li.resposta .texto[dir=auto]', { hasText: 'مرحبا' }).count(), 1);

  // Pages by cursor: 50, then the rest, no answer twice.
  await page.goto(`${env.baseUrl}/painel/${produto}/respostas`);
  const first = await page.locator('li.resposta time').evaluateAll((els) => els.map((e) => e.dateTime));
  assert.equal(first.length, 50);
  await Promise.all([page.waitForURL(/depois=/), page.click('a[rel=next]')]);
  const second = await page.locator('li.resposta time').evaluateAll((els) => els.map((e) => e.dateTime));
  assert.equal(second.length, 20);
  assert.ok(second.every((t) => t < first.at(-1)), 'the second page starts after the first');
  await screenshot(page, 'painel-respostas-2');

  // The export with the page's filters.
  await page.goto(`${env.baseUrl}/painel/${produto}/respostas?categoria=promotor`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a.botao[download]')]);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  const lines = csv.trimEnd().split('\r\n');
  assert.equal(lines[0], 'respondido_em,inquilino_codigo,inquilino_nome,usuario_nome,nota,categoria,justificativa');
  assert.equal(lines.length, 1 + 14);  // scores 9 and 10
  assert.ok(lines.slice(1).every((l) => l.includes(',promotor,')));

  await Promise.all([page.waitForURL(`${env.baseUrl}/painel`), page.click('form.sair button')]);
  await page.goto(`${env.baseUrl}/painel/${produto}`);
  assert.equal(await page.locator('#chave').count(), 1, 'signed out: the sign-in page again');
  assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
  await page.close();
});

test('no accessibility violation on any page, light and dark, desktop and phone', { timeout: 240_000 }, async (t) => {
  for (const scheme of ['light', 'dark']) {
    for (const size of [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 375, height: 667 }]) {
      await t.test(`${scheme}, ${size.name}`, async () => {
        const { page, problems } = await env.newPage();
        await page.context().clearCookies();  // signed out: the profile is shared by the tabs
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width: size.width, height: size.height });
        const pages = [
          ['entrar', `${env.baseUrl}/painel`],
          ['lista', null],
          ['produto', `${env.baseUrl}/painel/${produto}`],
          ['produto-tudo', `${env.baseUrl}/painel/${produto}?periodo=tudo&ordem=nps`],
          ['respostas', `${env.baseUrl}/painel/${produto}/respostas?categoria=neutro`],
          ['filtro-invalido', `${env.baseUrl}/painel/${produto}/respostas?nota=11`],
          ['nao-encontrado', `${env.baseUrl}/painel/outro_${produto}`],
        ];
        for (const [name, url] of pages) {
          if (name === 'lista') {
            await signIn(page);
          } else {
            await page.goto(url);
          }
          assert.deepEqual(await axeViolations(page), [], `${name} has accessibility violations`);
          // Nothing wider than the window at 375 px: no sideways scrolling of the page itself.
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          const wide = overflow > 0 ? await page.evaluate(() => [...document.querySelectorAll('body *')]
            .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1 && !e.closest('.rolagem'))
            .slice(0, 5).map((e) => `${e.tagName}.${e.className}`).join(' ') + ' | ' +
            ['main', 'section:last-of-type', '.rolagem', 'table.inquilinos', 'body'].map((q) => {
              const e = document.querySelector(q);
              return e ? `${q}=${Math.round(e.getBoundingClientRect().width)}/${e.scrollWidth}` : `${q}=none`;
            }).join(' ')) : '';
          assert.ok(overflow <= 0, `${name} is ${overflow}px wider than the window: ${wide}`);
          await screenshot(page, `painel-${name}-${scheme}-${size.name}`);
        }
        assert.deepEqual(problems, { pageErrors: [], dialogs: [], cspViolations: [] });
        await page.close();
      });
    }
  }
});
