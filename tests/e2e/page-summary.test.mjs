// The Selection Summary and the token treemap in the real window: a ticked folder's rows
// against the core's own counts, the sort, deselecting by header, tile and extension, and
// the hover box; a screenshot of the result is kept under build/e2e-artifacts/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { BUILD, ROOT, dataHomeWithRecent, makeFolder, pageCall, screenshot, startSession } from './driver.mjs';

const PROGRAM = path.join(BUILD, 'forklume');
const ARTIFACTS = path.join(BUILD, 'e2e-artifacts');
const hasPage = fs.existsSync(path.join(ROOT, 'web/src/components/SelectionSummaryPanel.tsx'));

// Files of distinct sizes, so that every sort has one answer.
const FILES = {
  'a.txt': 'hello world\n'.repeat(3),
  'README': 'Read me first, then the rest.\n'.repeat(5),
  'src/x.c': 'int main(void) { return value + 1; }\n'.repeat(9),
  'src/b.ts': 'export const b: number = 2;\n'.repeat(14),
  'src/ui/y.c': 'static int draw(struct node *n) { return n->size * 2; }\n'.repeat(30),
  'lib/c.ts': 'export function c(x: string) { return x.length; }\n'.repeat(20),
};

const formatTokenCount = (n) => `~${(Math.abs(n) / 1000).toFixed(2)}k`;
const percent = (n, total) => Math.floor((n * 100) / total + 0.5);

// A session whose recent list holds the folder only.
function sessionWithRecent(folder) {
  return startSession(PROGRAM, { dataHome: dataHomeWithRecent(folder) });
}

// Opens the folder from the recent list and ticks its root row.
async function openAndTickRoot(driver, folder) {
  const recent = await driver.wait(until.elementLocated(By.xpath(`//*[text()=${JSON.stringify(path.basename(folder))}]`)), 20000);
  await recent.click();
  await (await driver.wait(until.elementLocated(By.css('[data-tree-area] [role="checkbox"]')), 20000)).click();
}

describe('Selection Summary and treemap', { skip: !hasPage && 'the page has no summary yet' }, () => {
  let session;
  let driver;
  let folder;
  let counts; // path -> tokens, from the core

  // Each summary row's text, top to bottom (every row has a deselect button named after it).
  const summaryRows = () => driver.executeScript(`
    return [...document.querySelectorAll('button[aria-label^="Deselect "]')]
      .map((b) => b.parentElement.parentElement.textContent);`);
  const totalsText = () => driver.executeScript(`
    const h = [...document.querySelectorAll('h2')].find((e) => e.textContent === 'Selection Summary');
    return h.nextElementSibling.textContent;`);
  const button = (name) => driver.findElement(By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`));
  const byLabel = (label) => driver.findElement(By.css(`[aria-label=${JSON.stringify(label)}]`));
  // Tiles move with a 0.2 s transition after each change of the selection; a pointer resting
  // where a tile is headed would meet another one on the way.
  const settled = () => driver.wait(() => driver.executeScript('return document.getAnimations().length === 0'), 5000);
  const tileNames = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-tile]")].map((t) => t.getAttribute("aria-label"));');

  // The rows the summary should show for these files, grouped as given.
  function expectedRows(groups, total) {
    const rows = [];
    for (const [label, files] of groups) {
      const sum = files.reduce((s, f) => s + counts[path.join(folder, f)], 0);
      rows.push(`${label}/${formatTokenCount(sum)} (${percent(sum, total)}%)`);
      for (const f of files) {
        const n = counts[path.join(folder, f)];
        rows.push(`${path.basename(f)}${formatTokenCount(n)} (${percent(n, total)}%)`);
      }
    }
    return rows;
  }

  before(async () => {
    folder = makeFolder('forklume-e2e-summary-', FILES);
    session = await sessionWithRecent(folder);
    driver = session.driver;
    await driver.executeScript(`window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));`);
    const paths = Object.keys(FILES).map((f) => path.join(folder, f));
    counts = (await pageCall(driver, 'calculate_tokens_for_files', { filePaths: paths })).value;
    assert.equal(Object.keys(counts).length, paths.length);
  });
  after(async () => {
    await session?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('a ticked folder shows its groups with the core\'s counts', async () => {
    await openAndTickRoot(driver, folder);
    const total = Object.values(counts).reduce((s, n) => s + n, 0);
    await driver.wait(async () => (await totalsText()).includes(`${formatTokenCount(total)} tokens`)
      && !(await driver.executeScript('return !!document.querySelector("[aria-label=\\"Counting tokens\\"]")')), 20000);
    // The tree lists folders first (lib, src with its ui), then files; the summary groups in that order.
    assert.deepEqual(await summaryRows(), expectedRows([
      ['lib', ['lib/c.ts']],
      ['src / ui', ['src/ui/y.c']],
      ['src', ['src/b.ts', 'src/x.c']],
      ['root', ['README', 'a.txt']],
    ], total));
    assert.equal(await totalsText(), `6 files selected${formatTokenCount(total)} tokens`);
    await settled();
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'page-summary-ticked.png'), await screenshot(driver));
  });

  test('the sort orders files and groups ascending, then descending', async () => {
    const total = Object.values(counts).reduce((s, n) => s + n, 0);
    const sum = (files) => files.reduce((s, f) => s + counts[path.join(folder, f)], 0);
    const groups = [
      ['lib', ['lib/c.ts']],
      ['src / ui', ['src/ui/y.c']],
      ['src', ['src/x.c', 'src/b.ts']],
      ['root', ['a.txt', 'README']],
    ].map(([label, files]) => [label, [...files].sort((p, q) => counts[path.join(folder, p)] - counts[path.join(folder, q)])]);
    const ascending = [...groups].sort((g, h) => sum(g[1]) - sum(h[1]));
    await byLabel('Sort by tokens').click();
    await driver.wait(async () => (await summaryRows())[0] === expectedRows(ascending, total)[0], 5000);
    assert.deepEqual(await summaryRows(), expectedRows(ascending, total));
    await byLabel('Sort by tokens').click();
    const descending = [...ascending].reverse().map(([label, files]) => [label, [...files].reverse()]);
    await driver.wait(async () => (await summaryRows())[0] === expectedRows(descending, total)[0], 5000);
    assert.deepEqual(await summaryRows(), expectedRows(descending, total));
    // The headers in the selection are not counted as files.
    assert.match(await totalsText(), /^6 files selected/);
  });

  test('deselecting the src / ui header removes its file only', async () => {
    await byLabel('Deselect src / ui').click();
    await driver.wait(async () => !(await summaryRows()).some((r) => r.startsWith('y.c')), 5000);
    assert.match(await totalsText(), /^5 files selected/);
    assert.ok((await summaryRows()).some((r) => r.startsWith('x.c')));
  });

  test('hovering a tile shows its box', async () => {
    const name = 'c.ts';
    await settled();
    const tile = byLabel(name);
    await driver.actions().move({ origin: tile }).perform();
    const hoverBox = await driver.wait(until.elementLocated(By.xpath('//div[not(*) and starts-with(., "% of Total: ")]/..')), 5000);
    const lines = await driver.executeScript('return [...arguments[0].children].map((c) => c.textContent)', hoverBox);
    const total = Object.entries(counts).filter(([p]) => !p.endsWith('y.c')).reduce((s, [, n]) => s + n, 0);
    const n = counts[path.join(folder, 'lib/c.ts')];
    assert.deepEqual(lines, [name, `Tokens: ${formatTokenCount(n)}`, `% of Total: ${((n / total) * 100).toFixed(1)}%`, path.join(folder, 'lib/c.ts')]);
  });

  test('a tile\'s popover deselects its file', async () => {
    await settled();
    await byLabel('x.c').click();
    const deselect = await driver.wait(until.elementLocated(By.xpath('//button[normalize-space(.)="Deselect"]')), 5000);
    assert.ok(await driver.findElement(By.xpath(`//div[normalize-space(.)="${formatTokenCount(counts[path.join(folder, 'src/x.c')])} tokens"]`)));
    await deselect.click();
    await driver.wait(async () => !(await tileNames()).includes('x.c'), 5000);
    assert.ok(!(await summaryRows()).some((r) => r.startsWith('x.c')));
    assert.deepEqual((await driver.findElements(By.xpath('//button[normalize-space(.)="Deselect"]'))).length, 0);
  });

  test('the legend deselects a whole extension', async () => {
    // In the web view's own locale-aware order.
    const [legend, ordered] = await driver.executeScript(`
      const l = [...document.querySelectorAll('span')].find((s) => s.textContent === 'Legend:');
      const shown = [...l.parentElement.querySelectorAll('button')].map((b) => b.textContent);
      return [shown, ['.ts', '.txt', '(no extension)'].sort((a, b) => a.localeCompare(b))];`);
    assert.deepEqual(legend, ordered);
    await button('.ts').click();
    await driver.wait(until.elementLocated(By.xpath('//*[text()=".ts files"]')), 5000);
    await button('Deselect all (.ts)').click();
    await driver.wait(async () => !(await tileNames()).some((n) => n.endsWith('.ts')), 5000);
    assert.deepEqual((await tileNames()).sort(), ['README', 'a.txt']);
    assert.match(await totalsText(), /^2 files selected/);
  });

  test('a screenshot of the window, within the security policy', async () => {
    // One tile's popover open, to show it in the picture.
    await settled();
    await byLabel('README').click();
    await driver.wait(until.elementLocated(By.xpath('//button[normalize-space(.)="Deselect"]')), 5000);
    await settled();
    fs.writeFileSync(path.join(ARTIFACTS, 'page-summary.png'), await screenshot(driver));
    assert.deepEqual(await driver.executeScript('return window.__cspViolations'), []);
  });
});

// Past 1,500 tiles the treemap paints them on a canvas; the pointer and clicks still find them.
describe('treemap of a large selection', { skip: !hasPage && 'the page has no summary yet' }, () => {
  const FILE_COUNT = 1600;
  let session;
  let driver;
  let folder;

  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-many-'));
    for (let i = 0; i < FILE_COUNT; i++) {
      const sub = path.join(folder, `d${Math.floor(i / 100)}`);
      fs.mkdirSync(sub, { recursive: true });
      fs.writeFileSync(path.join(sub, `f${i}.${['ts', 'c', 'md'][i % 3]}`), 'word '.repeat(1 + (i % 50)));
    }
    session = await sessionWithRecent(folder);
    driver = session.driver;
  });
  after(async () => {
    await session?.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('hovering and deselecting a painted tile', async () => {
    await openAndTickRoot(driver, folder);
    const canvas = await driver.wait(until.elementLocated(By.css('canvas[aria-label="Token Size Treemap"]')), 120000);
    assert.equal((await driver.findElements(By.css('[data-tile]'))).length, 0);
    // The canvas is painted: some pixel of its middle row is not transparent.
    assert.ok(await driver.executeScript(`
      const c = arguments[0]; const data = c.getContext('2d').getImageData(0, c.height >> 1, c.width, 1).data;
      return data.some((v, i) => i % 4 === 3 && v > 0);`, canvas));

    await driver.actions().move({ origin: canvas, x: -40, y: -60 }).perform();
    const hoverBox = await driver.wait(until.elementLocated(By.xpath('//div[not(*) and starts-with(., "% of Total: ")]/..')), 5000);
    const [name, tokens, share, where] = await driver.executeScript('return [...arguments[0].children].map((c) => c.textContent)', hoverBox);
    assert.match(where, new RegExp(`^${folder}/d\\d+/${name.replace('.', '\\.')}$`));
    assert.match(tokens, /^Tokens: ~0\.\d\dk$/);
    assert.match(share, /^% of Total: \d+\.\d%$/);

    await driver.actions().click().perform();
    const deselect = await driver.wait(until.elementLocated(By.xpath('//button[normalize-space(.)="Deselect"]')), 5000);
    assert.equal(await driver.findElement(By.xpath('//div[contains(@class, "font-bold")]')).getText(), name);
    await deselect.click();
    await driver.wait(async () => (await driver.executeScript(`
      const h = [...document.querySelectorAll('h2')].find((e) => e.textContent === 'Selection Summary');
      return h.nextElementSibling.textContent;`)).startsWith(`${FILE_COUNT - 1} files selected`), 5000);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, 'page-summary-canvas.png'), await screenshot(driver));
  });
});
