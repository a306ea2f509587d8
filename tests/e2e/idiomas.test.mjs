// The survey in the host's language: a host page of another site (localhost framing the service
// on 127.0.0.1) asks with NPS.pedir(dados, {idioma}), and the user answers, finishes and reads the
// thank-you in that language; Arabic reads right to left; an unknown language is Portuguese,
// said once in the console; the preview speaks every language; no accessibility violation in any
// language or theme; the Portuguese tables inside the scripts are web/i18n/pt-BR.json's.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  axeViolations, expectSave, kitSnippet, readRegistro, requireEnv, screenshot, startEnvironment,
  startHostSite, uniqueName,
} from './lib/harness.mjs';

let env;
let host;
let produto;
const kNoProblems = { pageErrors: [], dialogs: [], cspViolations: [] };
const kSizes = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 375, height: 667 },
];
const root = () => requireEnv('NPS_ROOT');
const mensagens = (tag) => JSON.parse(fs.readFileSync(path.join(root(), 'web', 'i18n', `${tag}.json`), 'utf8'));

// What each language must show, from its own message file.
const kIdiomas = ['pt-BR', 'en', 'es', 'ar'].map((tag) => {
  const m = mensagens(tag);
  const nota = (n) => m.formulario.salvoNota.replace('{nota}', String(n));
  return { tag, rtl: m._idioma.direcao === 'rtl', m, nota };
});

function hostPage(baseUrl) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Host product</title>
${kitSnippet(baseUrl)}
<script>
  window.eventos = [];
  ["aberto", "finalizado", "fechado", "erro"].forEach(function (nome) {
    NPS.on(nome, function (e) { eventos.push({ nome: nome, dados: e }); });
  });
</script>
</head><body><main><h1>Host product</h1><p>Any product that shows the survey.</p></main></body></html>`;
}

before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_idioma');
  const service = new URL(env.baseUrl).origin;
  host = await startHostSite({ '/': hostPage(env.baseUrl) },
    `default-src 'none'; script-src ${service} 'unsafe-inline'; connect-src ${service}; ` +
    `frame-src ${service}; style-src 'none'; base-uri 'none'`);
  assert.notEqual(new URL(host.otherSite).hostname, new URL(service).hostname, 'the host is another site');
});
after(async () => {
  await host?.close();
  await env?.stop();
});

async function openHost(size) {
  const { page, problems } = await env.newPage();
  const warnings = [];
  page.on('console', (message) => { if (message.type() === 'warning') warnings.push(message.text()); });
  await page.setViewportSize({ width: size.width, height: size.height });
  await page.goto(host.otherSite + '/');
  return { page, problems, warnings };
}

const pedir = (page, dados, opcoes) => page.evaluate(([d, o]) => NPS.pedir(d, o).then(
  (reply) => ({ reply }), (error) => ({ error: error.message })), [dados, opcoes]);

const dadosDe = (usuario) => ({
  produto_nome: produto, inquilino_codigo: 'empresa-1', inquilino_nome: 'Empresa Um',
  usuario_codigo: usuario, usuario_nome: 'Joana Prado',
});

async function surveyFrame(page) {
  await page.waitForSelector('[data-nps] [role="dialog"]:not(.p)');
  const frame = await (await page.$('[data-nps] iframe')).contentFrame();
  await frame.waitForSelector('#nps-form');
  return frame;
}

test('each language end to end through the kit', { timeout: 300_000 }, async (t) => {
  for (const idioma of kIdiomas) {
    for (const size of kSizes) {
      await t.test(`${idioma.tag} ${size.name}`, async () => {
        const { page, problems } = await openHost(size);
        const usuario = `ciclo_${idioma.tag}_${size.name}`;
        const { reply } = await pedir(page, dadosDe(usuario), { idioma: idioma.tag });
        assert.equal(reply.pode_abrir, true);
        const frame = await surveyFrame(page);
        assert.equal(await frame.evaluate(() => document.documentElement.lang), idioma.tag);
        assert.equal(await frame.evaluate(() => document.dir), idioma.rtl ? 'rtl' : '');
        assert.equal(await page.getByRole('dialog', { name: idioma.m.kit.titulo }).count(), 1,
          'the window is named in the language');
        assert.equal(await page.getByRole('button', { name: idioma.m.kit.fechar }).count(), 1);
        assert.equal((await frame.textContent('.nps-pergunta')).trim(), idioma.m.pagina.pergunta);
        await screenshot(page, `idioma-${idioma.tag}-${size.name}-1-open`, { fullPage: false });

        await expectSave(page, frame, () => frame.click('#nota-9'));
        assert.equal((await frame.textContent('#nps-status')).trim(), idioma.nota(9));
        const texto = idioma.tag === 'ar' ? 'منتج رائع' : 'Muy bueno, good, muito bom';
        await expectSave(page, frame, () => frame.fill('#justificativa', texto),
          (body) => body.justificativa !== undefined);
        const contagem = await frame.textContent('#justificativa-contagem');
        const restam = String(2000 - Buffer.byteLength(texto));
        assert.ok(contagem.replace(/\D/g, '').includes(restam.replace(/\D/g, '')),
          `the counter says ${contagem}, ${restam} bytes are left`);
        await screenshot(page, `idioma-${idioma.tag}-${size.name}-2-saved`, { fullPage: false });

        await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
        await page.waitForFunction(() => window.eventos.some((e) => e.nome === 'finalizado'));
        assert.equal((await frame.textContent('#nps-obrigado-titulo')).trim(), idioma.m.pagina.obrigado);
        assert.match(await frame.textContent('.nps-obrigado-resumo'),
          new RegExp(idioma.m.pagina.registrada.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
        await screenshot(page, `idioma-${idioma.tag}-${size.name}-3-thanks`, { fullPage: false });

        const row = readRegistro(produto, reply.id);
        assert.deepEqual({ status: row.status, nota: row.nota, justificativa: row.justificativa },
          { status: 'respondido', nota: 9, justificativa: texto }, 'one table, whatever the language');
        assert.deepEqual(problems, kNoProblems);
        await page.close();
      });
    }
  }
});

test('Arabic mirrors: 1 on the right, its label under it, text from the right, nothing overflows',
  { timeout: 120_000 }, async () => {
    const { page, problems } = await openHost(kSizes[1]);
    const { reply } = await pedir(page, dadosDe('rtl'), { idioma: 'ar' });
    assert.equal(reply.pode_abrir, true);
    const frame = await surveyFrame(page);
    await expectSave(page, frame, () => frame.click('#nota-3'));
    const box = (selector) => frame.$eval(selector, (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right };
    });
    const [one, ten] = [await box('label[for="nota-1"]'), await box('label[for="nota-10"]')];
    assert.ok(one.left > ten.right, `1 at ${one.left}, 10 at ${ten.right}: the scale reads from the right`);
    const [min, max] = [await box('.nps-extremo-min'), await box('.nps-extremo-max')];
    assert.ok(min.left > max.right, 'the label of 1 is on the right, under it');
    assert.equal(await frame.$eval('.nps-pergunta', (e) => getComputedStyle(e).direction), 'rtl');
    const [titulo, fechar] = [await page.$eval('[data-nps]', (c) => c.shadowRoot.querySelector('.t').getBoundingClientRect().left),
      await page.$eval('[data-nps]', (c) => c.shadowRoot.querySelector('button').getBoundingClientRect().left)];
    assert.ok(fechar < titulo, 'the window\'s header mirrors too: its close button on the left');
    const overflow = await frame.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, 'nothing overflows the frame sideways at 375 px');
    // Western digits, in Arabic words, with the plural form for the number.
    await frame.fill('#justificativa', 'ا'.repeat(999));
    assert.match(await frame.textContent('#justificativa-contagem'), /^تبقّى 2 بايت|بايتان/);
    await screenshot(page, 'idioma-ar-phone-rtl', { fullPage: false });
    assert.deepEqual(problems, kNoProblems);
    await page.close();
  });

test('an unknown language is Portuguese, said once in the console', { timeout: 60_000 }, async () => {
  const { page, problems, warnings } = await openHost(kSizes[0]);
  const { reply } = await pedir(page, dadosDe('desconhecido'), { idioma: 'fr' });
  assert.equal(reply.pode_abrir, true);
  const frame = await surveyFrame(page);
  assert.equal(await frame.evaluate(() => document.documentElement.lang), 'pt-BR');
  assert.equal(await page.getByRole('dialog', { name: 'Pesquisa de satisfação' }).count(), 1);
  const said = warnings.filter((w) => w.includes('"fr"'));
  assert.equal(said.length, 1, warnings.join('\n'));
  assert.deepEqual(problems, kNoProblems);
  await page.close();
});

test('the preview speaks every language', { timeout: 120_000 }, async (t) => {
  for (const idioma of kIdiomas) {
    await t.test(idioma.tag, async () => {
      const { page, problems } = await openHost(kSizes[0]);
      const { reply } = await pedir(page, dadosDe('previa'), { idioma: idioma.tag, previa: true });
      assert.equal(reply.pode_abrir, true);
      const frame = await surveyFrame(page);
      assert.equal((await frame.textContent('#nps-previa')).trim(), idioma.m.pagina.previa);
      await expectSave(page, frame, () => frame.click('#nota-7'));
      assert.equal((await frame.textContent('#nps-status')).trim(), idioma.nota(7));
      assert.equal(await page.getByRole('dialog', { name: idioma.m.kit.tituloPrevia }).count(), 1);
      await screenshot(page, `idioma-${idioma.tag}-previa`, { fullPage: false });
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

test('no accessibility violation in any language, light or dark', { timeout: 300_000 }, async (t) => {
  for (const idioma of kIdiomas) {
    for (const tema of ['claro', 'escuro']) {
      await t.test(`${idioma.tag} ${tema}`, async () => {
        const { page } = await openHost(kSizes[1]);
        const { reply } = await pedir(page, dadosDe(`axe_${idioma.tag}_${tema}`), { idioma: idioma.tag, tema });
        assert.equal(reply.pode_abrir, true);
        const frame = await surveyFrame(page);
        assert.deepEqual(await axeViolations(frame), [], 'the first view');
        await expectSave(page, frame, () => frame.click('#nota-4'));
        assert.deepEqual(await axeViolations(frame), [], 'with the follow-up');
        await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
        assert.deepEqual(await axeViolations(frame), [], 'the thank-you');
        assert.deepEqual(await axeViolations(page), [], 'the host page with the window');
        await screenshot(page, `idioma-${idioma.tag}-${tema}-axe`, { fullPage: false });
        await page.close();
      });
    }
  }
});

// The scripts carry Portuguese themselves, so that a page without idioma is exactly what it was;
// those tables must be the Portuguese file's, or a fix to one would miss the other.
test('the Portuguese inside the scripts is web/i18n/pt-BR.json', () => {
  const tableOf = (file) => {
    const source = fs.readFileSync(path.join(root(), 'web', 'static', 'nps', file), 'utf8');
    const literal = source.match(/var kTextos = (\{[\s\S]*?\n {2}\});/);
    assert.ok(literal, `${file} has a kTextos table`);
    return new Function(`return ${literal[1]};`)();
  };
  const pt = mensagens('pt-BR');
  assert.deepEqual(tableOf('form.js'), pt.formulario);
  const kit = tableOf('embed.js');
  for (const [key, value] of Object.entries(pt.kit)) assert.equal(kit[key], value, `embed.js ${key}`);
});
