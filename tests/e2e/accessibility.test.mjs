// The accessibility checker (axe-core, every rule it runs by default) finds nothing on the demo
// host page and on the form in its frame, in the light and the dark colour scheme, at desktop
// and phone sizes, in each state a user meets: the form open, the follow-up after a score, an
// error shown, and the thank-you. The demo page is served by another site, as hosts are.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  axeViolations, expectSave, screenshot, startEnvironment, startHostSite, testePageFor, uniqueName,
} from './lib/harness.mjs';

let env;
let host;
let produto;
before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_acesso');
  host = await startHostSite({ '/teste.html': testePageFor(env.baseUrl) });
});
after(async () => {
  await host?.close();
  await env?.stop();
});

const kNoProblems = { pageErrors: [], dialogs: [], cspViolations: [] };

async function openSurvey(page, usuario) {
  await page.goto(`${host.otherSite}/teste.html`);
  await page.fill('#produto_nome', produto);
  await page.fill('#usuario_codigo', usuario);
  await page.click('#enviar');
  await page.waitForSelector('[data-nps] [role="dialog"]:not(.p)');
  const frame = await (await page.$('[data-nps] iframe')).contentFrame();
  await frame.waitForSelector('#nps-form');
  return frame;
}

async function assertClean(where, what) {
  assert.deepEqual(await axeViolations(where), [], `${what} has accessibility violations`);
}

test('no accessibility violation on the host page and the form, light and dark', { timeout: 240_000 }, async (t) => {
  for (const scheme of ['light', 'dark']) {
    for (const size of [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 375, height: 667 }]) {
      await t.test(`${scheme}, ${size.name}`, async () => {
        const { page, problems } = await env.newPage();
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width: size.width, height: size.height });
        const frame = await openSurvey(page, `${scheme}_${size.name}`);
        const name = `a11y-${scheme}-${size.name}`;
        await assertClean(page, 'the host page with the survey open');
        await assertClean(frame, 'the form');
        await screenshot(page, `${name}-1-open`, { fullPage: false });

        await expectSave(page, frame, () => frame.click('#nota-3'));
        await frame.waitForSelector('#justificativa');
        await assertClean(frame, 'the form with its follow-up');
        await screenshot(page, `${name}-2-scored`, { fullPage: false });

        // An error line, and a score whose save failed.
        await page.route('**/api/nps/**', (route) => route.fulfill({ status: 502, body: 'Bad Gateway' }));
        await expectSave(page, frame, () => frame.click('#nota-7'));
        await frame.waitForSelector('#nps-tentar:not([hidden])');
        await assertClean(frame, 'the form with an error');
        await screenshot(page, `${name}-3-error`, { fullPage: false });
        // The form tries again by itself after a pause, the button at once: whichever comes
        // first saves, and the button may be gone by the time a slow machine clicks it.
        const saved = page.waitForResponse((response) => response.request().method() === 'PATCH' &&
            response.url().includes('/api/nps/') && response.status() === 200);
        await page.unroute('**/api/nps/**');
        await frame.click('#nps-tentar', { timeout: 1000 }).catch(() => {});
        await saved;
        await frame.waitForSelector('#nps-root[data-estado="salvo"]');
        await frame.fill('#justificativa', 'Fácil de usar.');
        await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
        await frame.waitForSelector('#nps-obrigado');
        await assertClean(frame, 'the thank-you');
        await assertClean(page, 'the host page after the answer');
        await screenshot(page, `${name}-4-thanks`, { fullPage: false });
        assert.deepEqual(problems, kNoProblems);
        await page.close();
      });
    }
  }
});
