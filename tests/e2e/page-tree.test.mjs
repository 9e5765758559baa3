// The page's left column in the real window: a recent folder opened from the welcome screen,
// its rows and indentation, a ticked folder's counts against the core's own, no context
// menu, the close back to the welcome screen, and a screenshot of the opened tree
// (build/e2e-artifacts/page-tree.png).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { BUILD, dataHomeWithRecent, makeFolder, pageCall, screenshot, startSession, welcomeShown } from './driver.mjs';

const PROGRAM = path.join(BUILD, 'forklume');
const ARTIFACTS = path.join(BUILD, 'e2e-artifacts');

// Every tree row on screen as [name, --depth, checkbox state, cell 4 text].
const ROWS = `return [...document.querySelectorAll('.file-row')].map((r) => [
  r.children[2].textContent, r.style.getPropertyValue('--depth'),
  r.querySelector('[role=checkbox]').getAttribute('aria-checked'), r.children[3]?.textContent ?? null]);`;

describe('page: welcome screen and file tree', () => {
  let session;
  let driver;
  let folder;
  const files = {
    'src/main.ts': 'export function main(): void {\n  console.log("hello, tree");\n}\n',
    'src/lib/util.ts': 'export const twice = (n: number) => n * 2;\n',
    'README.md': '# Sample\n\nA folder the page opens in its tests.\n',
    'build/out.js': 'ignored by .gitignore\n',
    '.gitignore': 'build/\n',
  };
  before(async () => {
    folder = makeFolder('forklume-e2e-tree-', files);
    const dataHome = dataHomeWithRecent(folder);
    session = await startSession(PROGRAM, { dataHome });
    driver = session.driver;
    await driver.wait(() => welcomeShown(driver), 20000);
    await driver.executeScript(`
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));`);
  });
  after(async () => {
    await session?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  const rows = () => driver.executeScript(ROWS);
  const rowNamed = (name) => driver.findElement(By.xpath(`//div[contains(@class,'file-row')][.//span[text()='${name}']]`));

  test('the recent folder opens from the welcome screen with its root row open', async () => {
    assert.equal(await driver.findElement(By.xpath("//h2[text()='Recent workspaces']")).isDisplayed(), true);
    await driver.findElement(By.xpath(`//button[text()='${path.basename(folder)}']`)).click();
    await driver.wait(async () => (await rows()).length > 0, 10000);
    assert.deepEqual(await rows(), [
      [path.basename(folder), '0', 'false', null],
      ['src', '1', 'false', null],
      ['.gitignore', '1', 'false', ''],
      ['README.md', '1', 'false', ''],
    ]);
    // Each level indents by 16px through the file-row grid.
    const pads = await driver.executeScript(
      "return [...document.querySelectorAll('.file-row')].slice(0, 2).map((r) => getComputedStyle(r).paddingLeft)");
    assert.deepEqual(pads, ['0px', '16px']);
    assert.equal(await driver.executeScript("return getComputedStyle(document.querySelector('.file-row')).gridTemplateColumns.split(' ').slice(0, 2).join(' ')"), '14px 20px');
  });

  test('ticking a folder shows every file\'s count and the total the core answers', async () => {
    await (await rowNamed('src')).findElement(By.css('span')).click();
    await (await rowNamed('lib')).findElement(By.css('span')).click();
    await (await rowNamed('src')).findElement(By.css('[role=checkbox]')).click();
    const ticked = [path.join(folder, 'src/lib/util.ts'), path.join(folder, 'src/main.ts')];
    const counts = (await pageCall(driver, 'calculate_tokens_for_files', { filePaths: ticked })).value;
    await driver.wait(async () => (await rows()).every(([, , , count]) => count === null || !count.includes('…')) &&
      (await driver.executeScript("return !document.querySelector('[aria-label=\"Counting tokens\"]')")), 10000);
    const shown = Object.fromEntries((await rows()).map(([name, , state, count]) => [name, [state, count]]));
    assert.deepEqual(shown['util.ts'], ['true', `${counts[ticked[0]]} tokens`]);
    assert.deepEqual(shown['main.ts'], ['true', `${counts[ticked[1]]} tokens`]);
    assert.deepEqual(shown.src, ['true', null]);
    assert.deepEqual(shown[path.basename(folder)], ['mixed', null]);
    assert.deepEqual(shown['README.md'], ['false', '']);
    const total = counts[ticked[0]] + counts[ticked[1]];
    const line = await driver.executeScript("return [...document.querySelectorAll('div')].find((d) => d.textContent.startsWith('2 files selected') && d.children.length >= 2).textContent");
    assert.equal(line, `2 files selected~${(total / 1000).toFixed(2)}k tokens`);
    // The chevrons turn in 200ms: the picture is taken once they have.
    await driver.wait(async () => driver.executeScript('return document.getAnimations().length === 0'), 5000);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'page-tree.png'), await screenshot(driver));
  });

  test('the expand/collapse button shows its text in the one shared tooltip after a rest', async () => {
    await driver.actions().move({ origin: await driver.findElement(By.css('[aria-label="Collapse All Folders"]')) }).perform();
    await driver.wait(async () => driver.executeScript(
      "const t = document.getElementById('expand-collapse'); return !!t && getComputedStyle(t).opacity === '0.9'"), 5000);
    assert.equal(await driver.executeScript("return document.getElementById('expand-collapse').textContent"), 'Collapse All Folders');
    await driver.actions().move({ origin: await driver.findElement(By.css('body')), x: 0, y: 0 }).perform();
  });

  test('a right-click shows no menu', async () => {
    await driver.actions().contextClick(await rowNamed('README.md')).perform();
    await driver.actions().contextClick(await driver.findElement(By.css('body'))).perform();
    assert.deepEqual(await driver.executeScript('return window.__menus'), [true, true]);
  });

  test('closing the folder returns to the welcome screen', async () => {
    await driver.findElement(By.css('[aria-label="Close directory"]')).click();
    await driver.wait(() => welcomeShown(driver), 5000);
    assert.equal(await driver.executeScript("return document.querySelectorAll('.file-row').length"), 0);
    assert.equal(await driver.findElement(By.xpath(`//button[text()='${path.basename(folder)}']`)).isDisplayed(), true);
  });

  test('the page stayed inside its content security policy', async () => {
    assert.deepEqual(await driver.executeScript('return window.__cspViolations'), []);
    // The stylesheet was applied: the page background is bg-gray-900.
    assert.match(await driver.executeScript('return getComputedStyle(document.body).backgroundColor'), /^oklch\(0\.21 0\.034 264\.66/);
  });
});
