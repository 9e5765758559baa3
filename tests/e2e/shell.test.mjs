// The shell in the real window, driven by WebKitWebDriver: forklume-shell-probe is the
// GTK shell with a small page and an echo handler of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BUILD, pageCall, startSession } from './driver.mjs';

const PROBE = path.join(BUILD, 'src/shell/forklume-shell-probe');

describe('shell', () => {
  let session;
  let driver;
  before(async () => {
    session = await startSession(PROBE);
    driver = session.driver;
    await driver.wait(async () => (await driver.executeScript('return document.getElementById("root").textContent')).startsWith('echo'), 10000);
  });
  after(async () => session?.stop());

  test('the page is served on our origin and its first call was answered', async () => {
    assert.equal(await driver.getCurrentUrl(), 'forklume://localhost/index.html');
    assert.equal(await driver.executeScript('return document.getElementById("root").textContent'), 'echo: {"hello":"page"}');
  });

  test('HTML carries the policy, scripts a JavaScript type, a missing path is not found', async () => {
    const heads = await driver.executeAsyncScript(`
      const done = arguments[0];
      Promise.all(['/index.html', '/probe.js', '/missing.js'].map((p) => fetch(p).then((r) =>
        ({ status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy') }))))
        .then(done, (e) => done(String(e)));`);
    assert.equal(heads[0].status, 200);
    assert.match(heads[0].type, /^text\/html/);
    assert.match(heads[0].csp, /script-src 'self'/);
    assert.equal(heads[1].status, 200);
    assert.match(heads[1].type, /^text\/javascript/);
    assert.equal(heads[1].csp, null);
    assert.equal(heads[2].status, 404);
  });

  test('calls: handled, unknown, plug-in granted, plug-in refused', async () => {
    assert.deepEqual(await pageCall(driver, 'echo', { dirPath: '/w', n: [1, 'ü'] }),
      { ok: true, status: 200, value: { dirPath: '/w', n: [1, 'ü'] } });
    for (const name of ['nope', 'echo ', 'Echo']) {
      assert.deepEqual(await pageCall(driver, name), { ok: false, status: 400, value: `Command ${name} not found` });
    }
    assert.deepEqual(await pageCall(driver, 'plugin:app|version'), { ok: true, status: 200, value: '0.1.8' });
    const closing = await pageCall(driver, 'plugin:resources|close', { rid: 1 });
    assert.equal(closing.ok, false);
    assert.match(closing.value, /not allowed/);
    const file = await pageCall(driver, 'plugin:fs|read_text_file', { path: '/etc/hostname' });
    assert.equal(file.ok, false);
    assert.match(file.value, /^forbidden path: \/etc\/hostname/);
    const opener = await pageCall(driver, 'plugin:opener|open_url', { url: 'file:///etc/passwd' });
    assert.deepEqual(opener, { ok: false, status: 400, value: 'Not allowed to open url file:///etc/passwd' });
  });

  test('the key-value store: load, set, get, and the resource id of an unknown store', async () => {
    const rid = (await pageCall(driver, 'plugin:store|load', { path: 'workspaces.json' })).value;
    assert.equal(typeof rid, 'number');
    assert.equal((await pageCall(driver, 'plugin:store|load', { path: 'workspaces.json' })).value, rid);
    assert.deepEqual((await pageCall(driver, 'plugin:store|get', { rid, key: 'recent' })).value, [null, false]);
    assert.equal((await pageCall(driver, 'plugin:store|set', { rid, key: 'recent', value: [{ name: 'w', path: '/w' }] })).ok, true);
    assert.deepEqual((await pageCall(driver, 'plugin:store|get', { rid, key: 'recent' })).value, [[{ name: 'w', path: '/w' }], true]);
    assert.deepEqual(await pageCall(driver, 'plugin:store|get', { rid: 999999, key: 'recent' }),
      { ok: false, status: 400, value: 'resource id 999999 is invalid' });
    assert.equal((await pageCall(driver, 'plugin:store|load', { path: '../outside.json' })).ok, false);
  });

  test('core events reach the page listeners until they unlisten', async () => {
    await driver.executeAsyncScript(`
      const done = arguments[0];
      window.seen = [];
      window.addEventListener('forklume:event', (e) => window.seen.push(e.detail));
      fetch('/ipc/plugin%3Aevent%7Clisten', { method: 'POST', body: JSON.stringify({ event: 'files-changed-event', handler: 41 }) })
        .then(() => done());`);
    const batch = [{ path: '/w/a.txt', kind: 'modify' }];
    assert.equal((await pageCall(driver, 'emit', batch)).ok, true);
    await driver.wait(async () => (await driver.executeScript('return window.seen.length')) === 1, 5000);
    assert.deepEqual(await driver.executeScript('return window.seen[0]'),
      { event: 'files-changed-event', handlers: [41], payload: batch });
    assert.equal((await pageCall(driver, 'plugin:event|unlisten', { event: 'files-changed-event', eventId: 41 })).ok, true);
    await pageCall(driver, 'emit', batch);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await driver.executeScript('return window.seen.length'), 1);
  });

  test('alert and confirm are native and do not block the page', async () => {
    assert.deepEqual(await driver.executeScript(`
      const a = alert('A message from the page');
      const c = confirm('A question?');
      return [a === undefined, typeof c.then];`), [true, 'function']);
  });

  test('the view never navigates to another origin', async () => {
    await driver.executeScript(`location.href = 'http://127.0.0.1:9/elsewhere.html'`);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await driver.getCurrentUrl(), 'forklume://localhost/index.html');
  });

  test('misfit arguments and deep bodies are rejected, and the program goes on', async () => {
    const pid = session.programPid();
    const misfits = [
      ['plugin:dialog|open', { directory: 1 }, 'directory'],
      ['plugin:dialog|open', { multiple: 'yes' }, 'multiple'],
      ['plugin:dialog|save', { multiple: 0 }, 'multiple'],
      ['plugin:process|exit', { code: 'x' }, 'code'],
    ];
    for (const [name, args, key] of misfits) {
      const r = await pageCall(driver, name, args);
      assert.equal(r.status, 400, name);
      assert.match(r.value, new RegExp(`^invalid args \`${key}\` for command \`${name.replace('|', '\\|')}\`: invalid type: `));
    }
    const deep = await driver.executeAsyncScript(`
      const done = arguments[0];
      const nested = '['.repeat(100000) + ']'.repeat(100000);
      const post = (name, body) => fetch('/ipc/' + encodeURIComponent(name), { method: 'POST', body })
        .then((r) => r.text().then((t) => r.status + ' ' + t));
      Promise.all([post('plugin:event|emit', '{"event":"e","payload":' + nested + '}'),
                   post('plugin:store|set', '{"rid":1,"key":"k","value":' + nested + '}')]).then(done, (e) => done(String(e)));`);
    assert.deepEqual(deep, Array(2).fill('400 "Refused: the call\'s body is nested deeper than 127 levels"'));
    assert.ok(fs.existsSync(`/proc/${pid}`), 'the program runs');
    assert.deepEqual(await pageCall(driver, 'plugin:app|version'), { ok: true, status: 200, value: '0.1.8' });
  });

  test('closing the window ends the process, with the store files written once more', async () => {
    const pid = session.programPid();
    assert.ok(pid, 'the program runs');
    // A store opened but never changed is written at exit all the same.
    assert.equal((await pageCall(driver, 'plugin:store|load', { path: 'untouched.json' })).ok, true);
    const untouched = path.join(session.dataHome, 'com.forklume.app/untouched.json');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(fs.existsSync(untouched), false);
    await driver.close();
    const end = Date.now() + 15000;
    while (fs.existsSync(`/proc/${pid}`) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.equal(fs.existsSync(`/proc/${pid}`), false, 'the program ended');
    assert.equal(fs.readFileSync(untouched, 'utf8'), '{}');
    const recent = JSON.parse(fs.readFileSync(path.join(session.dataHome, 'com.forklume.app/workspaces.json'), 'utf8'));
    assert.deepEqual(recent, { recent: [{ name: 'w', path: '/w' }] });
  });
});
