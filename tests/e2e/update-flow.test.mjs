// The page's update flow in the real window against a local HTTPS release server: the
// settings dialog's "Check for Updates" (latest version; the question with version and notes,
// "Yes" installs, the restart question, the restart into the new program) and the banner on
// the empty panel ("Update Now" goes straight to the download; no banner while nothing newer
// is published). The program is a copy of build/tests/forklume-updater-e2e, which trusts the
// suite's update key; native questions are answered through xdotool.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { answerNativeQuestion, pageCallsOf, recordPageCalls, startSession, welcomeShown } from './driver.mjs';
import { UPDATER_PROGRAM, copyOfProgram, releaseScript, startReleaseServer } from './release.mjs';

// The button with this visible text, or the element with this hover title, once it shows.
const button = (driver, text) =>
  driver.wait(until.elementLocated(By.xpath(`//button[normalize-space()=${JSON.stringify(text)}]`)), 20000);
const titled = (driver, title) => driver.wait(until.elementLocated(By.css(`[title=${JSON.stringify(title)}]`)), 20000);
const bodyText = (driver) => driver.executeScript('return document.body.textContent');

// Waits for a recorded page call of command that predicate accepts (by default one that was
// answered; a message box answers only when it is closed, so its calls are taken as sent).
async function waitForCall(driver, command, predicate = (c) => 'status' in c, ms = 20000) {
  let found;
  await driver.wait(async () => (found = (await pageCallsOf(driver, command)).filter(predicate)).length > 0, ms,
    `no ${command}`);
  return found;
}
const sent = () => true;

// A data folder whose recent list holds folder.
function dataHomeWithRecent(folder) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-'));
  fs.mkdirSync(path.join(home, 'com.forklume.app'));
  fs.writeFileSync(path.join(home, 'com.forklume.app/workspaces.json'), JSON.stringify({ recent: [{ name: folder, path: folder }] }));
  return home;
}

describe('update flow', { skip: !fs.existsSync(UPDATER_PROGRAM) && 'not built' }, () => {
  let releases;
  let folder;
  let record;
  const cleanup = [];
  before(async () => {
    releases = await startReleaseServer();
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-ws-'));
    fs.writeFileSync(path.join(folder, 'a.txt'), 'hello\n');
    record = path.join(releases.dir, 'record.txt');
    releases.publish('release.sh', releaseScript(record));
  });
  after(async () => {
    for (const undo of cleanup.reverse()) await undo();
    releases?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  async function start(args = []) {
    const program = copyOfProgram();
    const dataHome = dataHomeWithRecent(folder);
    const session = await startSession(program, { args, dataHome, env: releases.env });
    cleanup.push(async () => {
      await session.stop();
      for (const dir of [path.dirname(program), dataHome]) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    });
    await session.driver.wait(() => welcomeShown(session.driver), 20000);
    return { program, original: fs.readFileSync(program), driver: session.driver };
  }

  test('"Check for Updates": latest version, then the question, the installation and the restart', async () => {
    releases.publish('latest.json', releases.manifest('0.1.8', 'release.sh', releases.sign('release.sh')));
    const { program, original, driver } = await start(['--from-e2e', 'two words']);
    await recordPageCalls(driver);
    await (await button(driver, path.basename(folder))).click();
    await (await button(driver, 'Settings')).click();

    // Nothing newer than 0.1.8 is published.
    await (await button(driver, 'Check for Updates')).click();
    const [latest] = await waitForCall(driver, 'plugin:dialog|message', sent);
    assert.equal(latest.args.message, 'You are running the latest version.');
    assert.deepEqual(fs.readFileSync(program), original);

    // 0.2.0 is: the question shows its version and notes; "Yes" installs it.
    releases.publish('latest.json', releases.manifest('0.2.0', 'release.sh', releases.sign('release.sh')));
    await (await button(driver, 'Check for Updates')).click();
    await answerNativeQuestion('Update Found', true);
    const [question] = await pageCallsOf(driver, 'plugin:dialog|confirm');
    assert.equal(question.args.title, 'Update Found');
    assert.equal(question.args.message,
      'Update available!\n\nVersion: 0.2.0\nRelease Notes:\nFaster counts and a new treemap\n\nDownload and install now?');
    // The restart question comes once the new program is in place.
    await waitForCall(driver, 'plugin:updater|download_and_install', (c) => c.status === 200);
    assert.equal(fs.readFileSync(program, 'utf8'), releaseScript(record));
    assert.deepEqual(fs.readdirSync(path.dirname(program)), ['forklume']);
    await answerNativeQuestion('Restart Required', true);
    await driver.wait(async () => fs.existsSync(record) && fs.readFileSync(record, 'utf8').includes('---\n{'), 20000)
      .catch(() => {});  // the session ends with the restart
    const [args, store] = fs.readFileSync(record, 'utf8').split('---\n');
    assert.equal(args, '--from-e2e\ntwo words\n');
    assert.deepEqual(JSON.parse(store).recent.map((w) => w.path), [folder]);
  });

  test('the banner: hidden while nothing newer is published, "Update Now" installs without the first question', async () => {
    releases.publish('latest.json', releases.manifest('0.1.8', 'release.sh', releases.sign('release.sh')));
    const { program, original, driver } = await start();
    // A closed workspace brings the banner back, with a check of its own.
    await recordPageCalls(driver);
    await (await button(driver, path.basename(folder))).click();
    await (await titled(driver, 'Close directory')).click();
    await driver.wait(() => welcomeShown(driver), 20000);
    await waitForCall(driver, 'plugin:updater|check', (c) => c.status === 200 && c.value === null);
    assert.equal((await bodyText(driver)).includes('An update is available!'), false);

    releases.publish('latest.json', releases.manifest('0.2.0', 'release.sh', releases.sign('release.sh')));
    await (await button(driver, path.basename(folder))).click();
    await (await titled(driver, 'Close directory')).click();
    await driver.wait(async () => (await bodyText(driver)).includes('An update is available! ✨'), 20000);
    await (await button(driver, 'Update Now')).click();
    await answerNativeQuestion('Restart Required', false);
    assert.deepEqual((await pageCallsOf(driver, 'plugin:dialog|confirm')).map((c) => c.args.title), ['Restart Required']);
    const [later] = await waitForCall(driver, 'plugin:dialog|message', sent);
    assert.equal(later.args.message, 'Update installed. Please restart the application later to apply the changes.');
    assert.notDeepEqual(fs.readFileSync(program), original);
    assert.equal(fs.readFileSync(program, 'utf8'), releaseScript(record));
  });
});
