// The updater and the restart in the real window: a copy of the program built with the
// suite's update key checks a local HTTPS release server, installs only a correctly signed
// release over itself, and restarts into it with the same arguments after its store files
// were saved. The calls go through the page's own road (fetch to /ipc/plugin:...).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pageCall, startSession } from './driver.mjs';
import { UPDATER_PROGRAM, copyOfProgram, releaseScript, startReleaseServer } from './release.mjs';

async function waitFor(predicate, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe('updater plug-in and restart', { skip: !fs.existsSync(UPDATER_PROGRAM) && 'not built' }, () => {
  let releases;
  let session;
  let driver;
  let program;
  let record;
  let original;
  before(async () => {
    releases = await startReleaseServer();
    program = copyOfProgram();
    original = fs.readFileSync(program);
    record = path.join(releases.dir, 'record.txt');
    releases.publish('release.sh', releaseScript(record));
    releases.publish('latest.json', releases.manifest('0.1.8', 'release.sh', releases.sign('release.sh')));
    session = await startSession(program, { args: ['first', 'two words'], env: releases.env });
    driver = session.driver;
  });
  after(async () => {
    await session?.stop();
    releases?.stop();
    for (const dir of [program && path.dirname(program), session?.dataHome]) {
      if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    }
  });

  test('check answers null while the published version is not newer than 0.1.8', async () => {
    assert.deepEqual(await pageCall(driver, 'plugin:updater|check'), { ok: true, status: 200, value: null });
  });

  test('check answers the newer release with its version and notes', async () => {
    releases.publish('latest.json', releases.manifest('0.2.0', 'release.sh', releases.sign('release.sh')));
    const answer = await pageCall(driver, 'plugin:updater|check');
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.value.version, '0.2.0');
    assert.equal(answer.value.currentVersion, '0.1.8');
    assert.equal(answer.value.body, 'Faster counts and a new treemap');
    assert.equal(answer.value.date, '2026-12-16T12:00:00Z');
    assert.ok(Number.isInteger(answer.value.rid));
  });

  test('a release whose signature does not hold is refused and nothing is installed', async () => {
    releases.publish('other.sh', '#!/bin/sh\necho other\n');
    releases.publish('latest.json', releases.manifest('0.2.0', 'release.sh', releases.sign('other.sh')));
    const { value: update } = await pageCall(driver, 'plugin:updater|check');
    const answer = await pageCall(driver, 'plugin:updater|download_and_install', { rid: update.rid });
    assert.equal(answer.ok, false);
    assert.match(answer.value, /signature does not match/);
    assert.deepEqual(fs.readFileSync(program), original);
    assert.deepEqual(fs.readdirSync(path.dirname(program)), ['forklume']);
  });

  test('the signed release replaces the program; restart runs it with the same arguments after the stores were saved', async () => {
    releases.publish('latest.json', releases.manifest('0.2.0', 'release.sh', releases.sign('release.sh')));
    const { value: update } = await pageCall(driver, 'plugin:updater|check');
    // The download's progress reaches the page's subscribers of "updater-download-progress".
    await driver.executeScript(`window.progress = [];
      window.addEventListener('forklume:event', (e) => { if (e.detail.event === 'updater-download-progress') window.progress.push(e.detail.payload); });`);
    assert.equal((await pageCall(driver, 'plugin:event|listen', { event: 'updater-download-progress', handler: 7 })).ok, true);
    const installed = await pageCall(driver, 'plugin:updater|download_and_install', { rid: update.rid });
    assert.deepEqual(installed, { ok: true, status: 200, value: null });
    assert.equal(fs.readFileSync(program, 'utf8'), releaseScript(record));
    const size = Buffer.byteLength(releaseScript(record));
    await driver.wait(async () => (await driver.executeScript('return window.progress')).some((p) => p.event === 'Finished'), 10000);
    const progress = await driver.executeScript('return window.progress');
    assert.deepEqual(progress.map((p) => p.event), ['Started', 'Progress', 'Finished']);
    assert.deepEqual(progress.map((p) => p.rid), [update.rid, update.rid, update.rid]);
    assert.deepEqual(progress[0].data, { contentLength: size });
    assert.deepEqual(progress[1].data, { chunkLength: size });
    assert.equal(fs.statSync(program).mode & 0o777, 0o755);
    assert.deepEqual(fs.readdirSync(path.dirname(program)), ['forklume']);

    const rid = (await pageCall(driver, 'plugin:store|load', { path: 'workspaces.json' })).value;
    const recent = [{ name: '/tmp/restart-marker', path: '/tmp/restart-marker' }];
    await pageCall(driver, 'plugin:store|set', { rid, key: 'recent', value: recent });
    // The restart never answers: the process becomes the installed program, and the
    // WebDriver command may not see its own answer either.
    await driver.executeScript("fetch('/ipc/' + encodeURIComponent('plugin:process|restart'), { method: 'POST', body: '{}' });")
      .catch(() => {});
    await waitFor(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').includes('---\n{'), 20000, 'the release to run');
    const [args, store] = fs.readFileSync(record, 'utf8').split('---\n');
    assert.equal(args, 'first\ntwo words\n');
    assert.deepEqual(JSON.parse(store).recent, recent);
  });
});
