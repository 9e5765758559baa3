// The page's action layer in the real window: the top bar's export with each tree option
// chosen in the settings dialog, read back from the clipboard with xclip and compared byte
// for byte with the core's own export; the copy marks; the dialog's version badge; the update
// dialogue against a local HTTPS release server, its alerts and questions found as native
// GTK dialogs with xdotool and closed there; a screenshot of the dialog
// (build/e2e-artifacts/page-settings-dialog.png) and of the bar (page-top-bar.png).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { BUILD, dataHomeWithRecent, makeFolder, pageCall, screenshot, startSession, welcomeShown } from './driver.mjs';
import { startReleaseServer } from './release.mjs';

const PROGRAM = path.join(BUILD, 'forklume');
const ARTIFACTS = path.join(BUILD, 'e2e-artifacts');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, predicate, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// ---- Native dialogs, found on the X display --------------------------------------------

function xdotool(...args) {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return ''; // search answers status 1 when nothing matches
  }
}
// The visible dialog windows (transient GTK dialogs) as [{ id, title }].
function nativeDialogs() {
  return xdotool('search', '--onlyvisible', '--name', '.')
    .split('\n')
    .filter(Boolean)
    .filter((id) => execFileSync('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], { encoding: 'utf8' }).includes('_NET_WM_WINDOW_TYPE_DIALOG'))
    .map((id) => ({ id, title: xdotool('getwindowname', id) }));
}
const waitForNativeDialog = (title) =>
  until(`a native dialog titled "${title}"`, () => nativeDialogs().find((d) => d.title === title));
// Closes a dialog from the keyboard (Escape: the message box's close, the question's "no").
async function closeNativeDialog(dialog) {
  xdotool('windowfocus', '--sync', dialog.id);
  xdotool('key', 'Escape');
  await until('the native dialog to close', () => !nativeDialogs().some((d) => d.id === dialog.id));
}

// ---- The workspace ---------------------------------------------------------------------

const files = {
  'src/main.c': 'int main(void) { return 0; }',
  'docs/notes.md': 'Grüße, ✓ and tabs\tkept\r\n',
  'README': 'A folder for the export test.\n',
  'empty.txt': '',
  'build/out.o': 'ignored by .gitignore\n',
  '.gitignore': 'build/\n',
};
// Ticked in this order, unlike the tree's.
const TICKED = ['README', 'src/main.c', 'docs/notes.md', 'empty.txt'];

// The export text without a tree, as the core writes it.
function contentsBlock(folder) {
  let text = '<file_contents>\n';
  for (const name of TICKED) {
    const content = files[name];
    const dot = path.basename(name).lastIndexOf('.');
    const ext = dot > 0 ? path.basename(name).slice(dot + 1) : '';
    text += `File: ${path.join(folder, name)}\n\`\`\`${ext}\n${content}${content.endsWith('\n') ? '' : '\n'}\`\`\`\n\n`;
  }
  return text + '</file_contents>';
}

const clipboard = () => execFileSync('xclip', ['-o', '-selection', 'clipboard']);

describe('page: top bar, export, settings dialog and updates', () => {
  let session;
  let driver;
  let folder;
  let releases;
  before(async () => {
    folder = makeFolder('forklume-e2e-actions-', files);
    const dataHome = dataHomeWithRecent(folder);
    // No manifest is published yet: every check fails until a test publishes one.
    releases = await startReleaseServer();
    session = await startSession(PROGRAM, { dataHome, env: releases.env });
    driver = session.driver;
    await driver.wait(() => welcomeShown(driver), 20000);
    // Alerts still go to the dialog plug-in's native message box; their texts are noted too.
    await driver.executeScript(`
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));
      window.__alerts = [];
      const nativeAlert = window.alert;
      window.alert = (text) => { window.__alerts.push(String(text)); nativeAlert(text); };`);
  });
  after(async () => {
    await session?.stop();
    releases?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  const byText = (tag, text) => driver.findElement(By.xpath(`//${tag}[normalize-space()='${text}']`));
  const rowNamed = (name) => driver.findElement(By.xpath(`//div[contains(@class,'file-row')][.//span[text()='${name}']]`));
  const exportButton = () => driver.findElement(By.xpath("//button[contains(., 'Export Selection to Clipboard')]"));
  const exportMark = () =>
    driver.executeScript(`
      const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('Export Selection to Clipboard'));
      if (b.querySelector('.animate-spin')) return 'spinner';
      if (b.textContent.includes('✓')) return 'check';
      return b.querySelector('svg.lucide-copy') ? 'copy' : 'none';`);
  const alerts = () => driver.executeScript('return window.__alerts.splice(0)');

  async function openSettings() {
    await byText('button', 'Settings').click();
    await until('the version badge', async () => (await driver.findElements(By.xpath("//span[normalize-space()='v0.1.8']"))).length === 1);
  }
  async function closeSettings() {
    await byText('button', 'Close').click();
    await until('the dialog to close', async () => (await driver.findElements(By.css('[role=dialog]'))).length === 0);
  }

  test('a failing check at start shows no banner; the recent folder opens', async () => {
    await sleep(500);
    assert.equal((await driver.findElements(By.xpath("//*[text()='An update is available! ✨']"))).length, 0);
    await byText('button', path.basename(folder)).click();
    await until('the tree', async () => (await driver.findElements(By.css('.file-row'))).length > 0);
    assert.equal(await exportButton().getAttribute('disabled'), 'true');
    assert.equal(await exportButton().getAttribute('title'), 'No files selected');
    assert.equal(await driver.executeScript(`return getComputedStyle(arguments[0]).opacity`, await exportButton()), '0.5');
  });

  test('the workspace name sits in the middle of the bar', async () => {
    const [bar, name] = await driver.executeScript(`
      const name = [...document.querySelectorAll('span')].find((s) => s.textContent === arguments[0] && s.closest('.border-b'));
      const bar = name.closest('.border-b');
      const mid = (r) => r.left + r.width / 2;
      return [mid(bar.getBoundingClientRect()), mid(name.parentElement.getBoundingClientRect())];`, path.basename(folder));
    assert.ok(Math.abs(bar - name) < 1, `bar centre ${bar}, name centre ${name}`);
  });

  test('each tree option chosen in the dialog exports the text the core gives for the same selection', async () => {
    for (const name of ['src', 'docs']) await (await rowNamed(name)).findElement(By.css('span')).click();
    for (const name of TICKED) await (await rowNamed(path.basename(name))).findElement(By.css('[role=checkbox]')).click();
    assert.equal(await exportButton().getAttribute('title'), 'Copy ⌘/Ctrl+C');
    await until('the counts', async () => driver.executeScript('return !document.querySelector(\'[aria-label="Counting tokens"]\')'));
    await driver.wait(async () => driver.executeScript('return document.getAnimations().length === 0'), 5000);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'page-top-bar.png'), await screenshot(driver));
    const selectedFilePaths = TICKED.map((name) => path.join(folder, name));
    const labels = {
      include: 'Include full file tree',
      'include-only-selected': 'Include only selected files in tree',
      'do-not-include': 'Do not include file tree',
    };
    for (const [treeOption, label] of Object.entries(labels)) {
      await openSettings();
      await byText('label', label).click();
      assert.equal(await driver.findElement(By.css(`input[value='${treeOption}']`)).isSelected(), true);
      await closeSettings();

      // Something else on the clipboard first (xclip serves it until the export takes it over).
      execFileSync('xclip', ['-i', '-selection', 'clipboard'], { input: 'before the export', stdio: ['pipe', 'ignore', 'ignore'] });
      // xclip returns before its background child owns the selection: until then the
      // previous owner still answers.
      await until('xclip serving its text', async () => clipboard().toString() === 'before the export', 5000);
      await exportButton().click();
      await until('the "✓"', async () => (await exportMark()) === 'check', 5000);
      const exported = clipboard();
      await until('the copy icon', async () => (await exportMark()) === 'copy', 5000);

      const reference = await pageCall(driver, 'copy_files_with_tree_to_clipboard', { dirPath: folder, selectedFilePaths, treeOption });
      assert.equal(reference.ok, true, JSON.stringify(reference));
      assert.ok(exported.equals(clipboard()), `${treeOption}: the page's export differs from the core's:\n${exported}`);
      const text = exported.toString('utf8');
      const contents = contentsBlock(folder);
      if (treeOption === 'do-not-include') assert.equal(text, contents);
      else assert.ok(text.startsWith(`<file_map>\n${folder}\n└── ${path.basename(folder)}\n`) && text.endsWith(`</file_map>\n\n${contents}`), text);
      if (treeOption === 'include-only-selected') assert.ok(!text.includes('.gitignore'), text);
      if (treeOption === 'include') assert.ok(text.includes('.gitignore') && !text.includes('out.o'), text);
    }
    // The option stays stored for the next run.
    const stored = await pageCall(driver, 'get_application_settings');
    assert.equal(stored.value.treeOption, 'do-not-include');
  });

  test('the settings dialog as the user sees it', async () => {
    await openSettings();
    await driver.wait(async () => driver.executeScript('return document.getAnimations().length === 0'), 5000);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'page-settings-dialog.png'), await screenshot(driver));
    // A click on the dark layer and the Escape key leave it open.
    await driver.actions().move({ x: 20, y: 20 }).click().perform();
    await driver.actions().sendKeys('\uE00C').perform();
    assert.equal((await driver.findElements(By.css('[role=dialog]'))).length, 1);
  });

  test('"Check for Updates" while the server has no manifest alerts the failed check in a native message box', async () => {
    const refusal = await pageCall(driver, 'plugin:updater|check');
    assert.equal(refusal.ok, false);
    await byText('button', 'Check for Updates').click();
    const box = await waitForNativeDialog('Forklume');
    assert.deepEqual(await alerts(), [`Failed to check for updates: ${refusal.value}`]);
    await closeNativeDialog(box);
  });

  test('with a newer release the native question "Update Found" asks first; "no" cancels', async () => {
    releases.publish('latest.json', releases.manifest('0.2.0', 'missing.bin', 'c2ln'));
    await byText('button', 'Check for Updates').click();
    const question = await waitForNativeDialog('Update Found');
    assert.deepEqual(await alerts(), []);
    await closeNativeDialog(question);
    const box = await waitForNativeDialog('Forklume');
    assert.deepEqual(await alerts(), ['Update cancelled by user.']);
    await closeNativeDialog(box);
    await closeSettings();
  });

  test('after the workspace closes the banner offers the update; "Update Now" goes straight to the download, whose failure is alerted', async () => {
    await driver.findElement(By.css("button[title='Close directory']")).click();
    await until('the banner', async () => (await driver.findElements(By.xpath("//*[text()='An update is available! ✨']"))).length === 1);
    await byText('button', 'Update Now').click();
    // The package is not on the server: the download fails before anything is installed.
    const box = await waitForNativeDialog('Forklume');
    assert.equal(nativeDialogs().some((d) => d.title === 'Update Found'), false);
    const [alert] = await alerts();
    assert.match(alert, /^Failed to install update: .*HTTP status 404/);
    await closeNativeDialog(box);
  });

  test('the page script\'s confirm(message, { title }) asks a native question under that title', async () => {
    await driver.executeScript("window.__answer = 'none'; confirm('Go on?', { title: 'A titled question' }).then((a) => (window.__answer = a));");
    await closeNativeDialog(await waitForNativeDialog('A titled question'));
    await until('the answer', async () => (await driver.executeScript('return window.__answer')) === false);
  });

  test('the page stayed inside its content security policy', async () => {
    assert.deepEqual(await driver.executeScript('return window.__cspViolations'), []);
  });
});
