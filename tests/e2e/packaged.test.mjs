// The packaged page (web/dist through the embedded table) in the real window, served with
// the program's own policy and permission set.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BUILD, ROOT, screenshot, startSession } from './driver.mjs';

const PROBE = path.join(BUILD, 'src/shell/forklume-shell-probe');
const sha256 = (bytes) => `'sha256-${crypto.createHash('sha256').update(bytes).digest('base64')}'`;

describe('packaged page', () => {
  let session;
  let driver;
  before(async () => {
    session = await startSession(PROBE, { args: ['--packaged'] });
    driver = session.driver;
  });
  after(async () => session?.stop());

  test('"/index.html" carries the policy with the bundle\'s hash and the empty module script\'s', async () => {
    const html = fs.readFileSync(path.join(ROOT, 'web/dist/index.html'), 'utf8');
    const bundle = html.match(/<script type="module" crossorigin src="([^"]+)"/)[1];
    const head = await driver.executeAsyncScript(`
      const done = arguments[0];
      fetch('/index.html').then(async (r) => done({ status: r.status, csp: r.headers.get('content-security-policy'),
        type: r.headers.get('content-type'), text: await r.text() }), (e) => done(String(e)));`);
    assert.equal(head.status, 200);
    assert.match(head.type, /^text\/html/);
    assert.equal(head.text, html);
    const scriptSrc = head.csp.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src ')).split(' ');
    assert.equal(scriptSrc[1], "'self'");
    assert.ok(scriptSrc.includes(sha256(fs.readFileSync(path.join(ROOT, 'web/dist', bundle)))), head.csp);
    assert.ok(scriptSrc.includes(sha256('')), head.csp);
    const script = await driver.executeAsyncScript(`
      const done = arguments[0];
      fetch(${JSON.stringify(bundle)}).then((r) => done({ status: r.status, type: r.headers.get('content-type') }));`);
    assert.deepEqual(script, { status: 200, type: 'text/javascript' });
  });

  test('a missing path answers not found', async () => {
    assert.equal(await driver.executeAsyncScript(`
      const done = arguments[0];
      fetch('/assets/no-such-file.js').then((r) => done(r.status), (e) => done(String(e)));`), 404);
  });

  test('the plug-in calls outside the permission set are refused', async () => {
    const answers = await driver.executeAsyncScript(`
      const done = arguments[0];
      const call = (c, a) => fetch('/ipc/' + encodeURIComponent(c), { method: 'POST', body: JSON.stringify(a) })
        .then(async (r) => [r.status, JSON.parse(await r.text())]);
      Promise.all([call('plugin:resources|close', { rid: 1 }), call('plugin:app|version', {}),
                   call('plugin:app|name', {}), call('plugin:opener|open_path', { path: '/' })]).then(done);`);
    assert.deepEqual(answers, [[400, 'resources.close not allowed'], [200, '0.1.8'],
      [400, 'app.name not allowed'], [400, 'opener.open_path not allowed']]);
  });

  test('a screenshot of the window', async () => {
    // The page has drawn itself; the probe has no settings command, so the page waits for them.
    await driver.wait(async () => driver.executeScript(
      'return document.getElementById("root").textContent === "Loading settings..."'), 10000);
    const png = await screenshot(driver);
    fs.mkdirSync(path.join(BUILD, 'e2e'), { recursive: true });
    fs.writeFileSync(path.join(BUILD, 'e2e/packaged-window.png'), png);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 1200); // the window's width in the PNG header
  });
});
