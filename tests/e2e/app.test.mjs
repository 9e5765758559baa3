// The program itself (build/forklume) in the real window: its page, its eleven commands
// through the real dispatcher, its plug-in grants, a screenshot, and the close.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BUILD, pageCall, screenshot, startSession, welcomeShown } from './driver.mjs';

const PROGRAM = path.join(BUILD, 'forklume');

describe('program', () => {
  let session;
  let driver;
  let folder;
  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-ws-'));
    fs.writeFileSync(path.join(folder, 'a.txt'), 'hello world\n');
    session = await startSession(PROGRAM);
    driver = session.driver;
    // The welcome screen shows once the page has read the settings from the core.
    await driver.wait(() => welcomeShown(driver), 20000);
  });
  after(async () => {
    await session?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('the page\'s first call reached the core', async () => {
    assert.equal(await welcomeShown(driver), true);
    assert.equal(await driver.executeScript('return document.body.textContent.includes("Loading settings...")'), false);
  });

  test('each of the eleven commands reaches the core and answers', async () => {
    const file = path.join(folder, 'a.txt');
    const settings = { schemaVersion: 1, appVersion: '0.1.0', treeOption: 'include' };
    const calls = [
      ['get_file_tree', { dirPath: folder, withTokens: false }, (v) => Array.isArray(v) && v[0].path === folder],
      ['open_workspace', { dirPath: folder }, (v) => Array.isArray(v) && v[0].path === folder],
      ['close_workspace', {}, (v) => v === null],
      ['start_watching_command', { dirPath: folder }, (v) => v === null],
      ['stop_watching_command', {}, (v) => v === null],
      ['calculate_file_tokens', { filePath: file }, (v) => Number.isInteger(v) && v > 0],
      ['calculate_tokens_for_files', { filePaths: [file] }, (v) => Number.isInteger(v[file])],
      ['clear_cache', {}, (v) => v === null],
      ['get_application_settings', {}, (v) => typeof v.treeOption === 'string'],
      ['update_application_settings', { settings }, (v) => v === null],
      ['copy_files_with_tree_to_clipboard', { dirPath: folder, selectedFilePaths: [file], treeOption: 'include' }, (v) => v === null],
    ];
    for (const [command, args, check] of calls) {
      const answer = await pageCall(driver, command, args);
      assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
      assert.ok(check(answer.value), `${command}: ${JSON.stringify(answer.value)}`);
    }
    const missing = await pageCall(driver, 'get_file_tree', { dirPath: folder });
    assert.equal(missing.ok, false);
    assert.match(missing.value, /missing required key withTokens/);
  });

  test('an unknown command, a granted plug-in command and the resource-closing one', async () => {
    assert.deepEqual(await pageCall(driver, 'Get_File_Tree', {}), { ok: false, status: 400, value: 'Command Get_File_Tree not found' });
    const rid = (await pageCall(driver, 'plugin:store|load', { path: 'workspaces.json' })).value;
    assert.deepEqual((await pageCall(driver, 'plugin:store|get', { rid, key: 'no-such-key' })).value, [null, false]);
    const closing = await pageCall(driver, 'plugin:resources|close', { rid });
    assert.deepEqual(closing, { ok: false, status: 400, value: 'resources.close not allowed' });
  });

  test('a screenshot of the window', async () => {
    const png = await screenshot(driver);
    fs.mkdirSync(path.join(BUILD, 'e2e'), { recursive: true });
    fs.writeFileSync(path.join(BUILD, 'e2e/window.png'), png);
    assert.equal(png.readUInt32BE(16), 1200);
  });

  test('closing the window ends the program with its store files written', async () => {
    const pid = session.programPid();
    assert.ok(pid);
    await driver.close();
    const end = Date.now() + 15000;
    while (fs.existsSync(`/proc/${pid}`) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.equal(fs.existsSync(`/proc/${pid}`), false);
    const data = path.join(session.dataHome, 'com.forklume.app');
    for (const name of ['cache.dat', 'settings.dat', 'workspaces.json']) assert.ok(fs.existsSync(path.join(data, name)), name);
  });
});
