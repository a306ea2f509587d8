// The form's style and script are files of the service, not part of every page: a browser
// receives them whole on its first form view only, and takes them from its cache (or has them
// confirmed unchanged with a 304) on the next ones. They come from the service's own origin even
// when another site frames the form, and the form works there under its own policy.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createPedido, expectSave, formUrl, readRegistro, screenshot, startEnvironment, startHostSite,
  uniqueName,
} from './lib/harness.mjs';

let env;
let produto;
before(async () => {
  env = await startEnvironment();
  produto = uniqueName('e2e_arquivos');
});
after(async () => { await env?.stop(); });

const kNoProblems = { pageErrors: [], dialogs: [], cspViolations: [] };
const kAssets = ['/static/nps/form.css', '/static/nps/form.js'];

// Records, through the browser's own network events, every load of the form's static files in
// `page`: where it came from (the browser's cache, or the server and with which status) and its
// type. settled() resolves once both files have finished loading.
async function watchAssetLoads(page) {
  const cdp = await page.context().newCDPSession(page);
  const byId = new Map();
  const load = (requestId) => {
    if (!byId.has(requestId)) byId.set(requestId, { url: '', fromCache: false, status: null, finished: false });
    return byId.get(requestId);
  };
  const isAsset = (record) => record.url !== '' && kAssets.includes(new URL(record.url).pathname);
  let onFinished = () => {};
  cdp.on('Network.requestWillBeSent', (e) => { load(e.requestId).url = e.request.url; });
  cdp.on('Network.requestServedFromCache', (e) => { load(e.requestId).fromCache = true; });
  cdp.on('Network.responseReceived', (e) => {
    const record = load(e.requestId);
    record.url = e.response.url;
    record.mimeType = e.response.mimeType;
    record.fromCache ||= Boolean(e.response.fromDiskCache || e.response.fromPrefetchCache);
    record.status ??= e.response.status;
  });
  // The status on the wire: 304 for a revalidation, which the response event shows as the
  // cached 200.
  cdp.on('Network.responseReceivedExtraInfo', (e) => { load(e.requestId).status = e.statusCode; });
  for (const event of ['Network.loadingFinished', 'Network.loadingFailed']) {
    cdp.on(event, (e) => {
      load(e.requestId).finished = true;
      onFinished();
    });
  }
  await cdp.send('Network.enable');
  const assets = () => [...byId.values()].filter(isAsset);
  return {
    assets,
    settled: () => new Promise((resolve) => {
      onFinished = () => {
        const done = assets().filter((record) => record.finished);
        if (done.length >= kAssets.length) resolve(done);
      };
      onFinished();
    }),
  };
}

// The paths of the style sheets and scripts the page's markup links, sorted.
const linkedFiles = (where) => where.evaluate(() =>
  [...document.querySelectorAll('link[rel="stylesheet"][href], script[src]')]
    .map((e) => new URL(e.href || e.src).pathname).sort());

const pathOf = (record) => new URL(record.url).pathname;
const originOf = (url) => new URL(url).origin;

test('the style and script are received once, then taken from the cache', { timeout: 120_000 }, async (t) => {
  for (const view of ['first view', 'next view']) {
    await t.test(view, async () => {
      const id = await createPedido(env.baseUrl, { produto, usuario: `visita_${view.split(' ')[0]}` });
      const { page, problems } = await env.newPage();
      const watch = await watchAssetLoads(page);
      await page.goto(formUrl(env.baseUrl, produto, id));
      assert.deepEqual(await linkedFiles(page), kAssets, 'the page links its style and script as files');
      const loads = await watch.settled();
      assert.deepEqual(loads.map(pathOf).sort(), kAssets, 'each file is loaded once');
      for (const record of loads) {
        assert.equal(originOf(record.url), originOf(env.baseUrl), `${record.url} is not the service's own`);
      }
      if (view === 'first view') {
        assert.deepEqual(
          loads.map(({ url, fromCache, status, mimeType }) => ({ path: pathOf({ url }), fromCache, status, mimeType }))
            .sort((a, b) => a.path.localeCompare(b.path)),
          [
            { path: '/static/nps/form.css', fromCache: false, status: 200, mimeType: 'text/css' },
            { path: '/static/nps/form.js', fromCache: false, status: 200, mimeType: 'text/javascript' },
          ]);
      } else {
        for (const record of loads) {
          assert.ok(record.fromCache || record.status === 304,
              `${pathOf(record)} was sent again (status ${record.status}) instead of coming from the cache`);
        }
      }
      // The files taken from the cache still style and run the form.
      assert.equal(await page.$eval('.nps-opcoes', (e) => getComputedStyle(e).display), 'grid');
      await expectSave(page, page, () => page.click('#nota-5'));
      assert.equal((await readRegistro(produto, id)).nota, 5);
      assert.deepEqual(problems, kNoProblems);
      await page.close();
    });
  }
});

// A page of another site that frames the form, as a host product does.
const startFramingSite = (frameUrl) => startHostSite({
  '/': `<!DOCTYPE html><html lang="pt-BR"><title>Outro site</title>
<iframe id="frame" title="Pesquisa" src="${frameUrl}" style="width: 40rem; height: 40rem"></iframe>`,
});

test('framed by another site, the form loads its files from its own origin and saves', { timeout: 120_000 }, async () => {
  const id = await createPedido(env.baseUrl, { produto, usuario: 'outro_site' });
  const host = await startFramingSite(formUrl(env.baseUrl, produto, id));
  try {
    const { page, problems } = await env.newPage();
    await page.goto(`${host.otherSite}/`);
    assert.notEqual(originOf(host.otherSite), originOf(env.baseUrl));
    const frame = await (await page.waitForSelector('#frame')).contentFrame();
    await frame.waitForSelector('#nps-form');
    const loaded = await frame.evaluate(() => performance.getEntriesByType('resource')
      .map((entry) => entry.name).filter((name) => name.includes('/static/')));
    assert.deepEqual(loaded.map((url) => new URL(url).pathname).sort(), kAssets);
    for (const url of loaded) assert.equal(originOf(url), originOf(env.baseUrl));
    assert.equal(await frame.$eval('.nps-opcoes', (e) => getComputedStyle(e).display), 'grid');

    await expectSave(page, frame, () => frame.click('#nota-8'));
    await frame.fill('#justificativa', 'Respondido de dentro de outro site.');
    await expectSave(page, frame, () => frame.click('#finalizar'), (body) => body.finalizar === true);
    await frame.waitForSelector('#nps-obrigado');
    const row = await readRegistro(produto, id);
    assert.deepEqual({ status: row.status, nota: row.nota, justificativa: row.justificativa },
        { status: 'respondido', nota: 8, justificativa: 'Respondido de dentro de outro site.' });
    await screenshot(page, 'assets-framed-by-another-site');
    assert.deepEqual(problems, kNoProblems);
    await page.close();
  } finally {
    await host.close();
  }
});
