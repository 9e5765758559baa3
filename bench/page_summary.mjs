// The Selection Summary and the treemap with a large selection, in the real window:
//   1. from the last count reply of a whole-folder tick to both panels drawn (painted);
//   2. a click on the summary's sort button to the rows drawn again;
//   3. one hover change between tiles to the hover box drawn;
// each beside a peer measured in the same window and run: the browser's floor for drawing
// as many plain positioned boxes (one innerHTML, no framework) for 1 and 2, and the same
// hover change with a ten-file selection for 3.
//   node bench/page_summary.mjs FOLDER [RUNS]     (bench/page_summary.sh makes the folder)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, until } from '../tests/e2e/node_modules/selenium-webdriver/index.js';
import { BUILD, startSession } from '../tests/e2e/driver.mjs';

const folder = path.resolve(process.argv[2] ?? '/tmp/forklume-page-tree');
const RUNS = Number(process.argv[3] ?? 3);
const PROGRAM = path.join(BUILD, 'forklume');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

// In-page helpers: time stamps of count replies, and "drawn" = the first moment after the
// rendering update that follows a change (a task queued from requestAnimationFrame runs
// after that frame's paint).
const INSTRUMENT = `
  const b = window.__fkBench = { lastReply: 0, replies: 0 };
  const fetch0 = window.fetch;
  window.fetch = async (...args) => {
    const r = await fetch0(...args);
    if (String(args[0]).includes('calculate_tokens_for_files')) { b.lastReply = performance.now(); b.replies++; }
    return r;
  };
  b.afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));
  // Resolves once test() holds after a DOM change, with the time after the next paint.
  b.drawnWhen = (test) => new Promise((resolve) => {
    const check = () => { if (!test()) return false; observer.disconnect(); b.afterPaint().then(resolve); return true; };
    const observer = new MutationObserver(check);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    check();
  });`;

// The floor: n positioned boxes with the tiles' classes written in one innerHTML, then painted.
const FLOOR = `
  const [n, done] = arguments;
  const b = window.__fkBench;
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:0;top:0;width:500px;height:500px;z-index:1000';
  document.body.appendChild(host);
  const side = Math.ceil(Math.sqrt(n));
  let html = '';
  for (let i = 0; i < n; i++) {
    html += '<div class="absolute bg-gradient-to-br from-blue-500 to-blue-700 rounded-xs border-2" style="left:'
      + (i % side) * 100 / side + '%;top:' + Math.floor(i / side) * 100 / side + '%;width:' + 100 / side + '%;height:' + 100 / side + '%"></div>';
  }
  const t0 = performance.now();
  host.innerHTML = html;
  b.afterPaint().then((t1) => { host.remove(); b.afterPaint().then(() => done(t1 - t0)); });`;

// Tiles are elements (data-tile) up to 1,500, a canvas beyond.
const TILES = '[data-tile], canvas[aria-label="Token Size Treemap"]';

async function openAndTick(driver, dir) {
  const name = path.basename(dir);
  await (await driver.wait(until.elementLocated(By.xpath(`//*[text()=${JSON.stringify(name)}]`)), 30000)).click();
  const box = await driver.wait(until.elementLocated(By.css('[data-tree-area] [role="checkbox"]')), 120000);
  await driver.executeScript(INSTRUMENT);
  const t0 = Date.now();
  await driver.executeScript(`window.__fkBench.drawn = window.__fkBench.drawnWhen(() => !!document.querySelector(${JSON.stringify(TILES)}));`);
  await box.click();
  const drawn = await driver.executeAsyncScript(`const done = arguments[0]; window.__fkBench.drawn.then((t) => done(t));`);
  const { lastReply, replies } = await driver.executeScript('return window.__fkBench');
  return { settle: drawn - lastReply, replies, wall: Date.now() - t0 };
}

async function sortClick(driver) {
  return driver.executeAsyncScript(`
    const done = arguments[0];
    const b = window.__fkBench;
    const button = document.querySelector('[aria-label="Sort by tokens"]');
    const firstRow = () => document.querySelector('button[aria-label^="Deselect "]')?.parentElement.parentElement.textContent;
    const before = firstRow();
    const drawn = b.drawnWhen(() => firstRow() !== before);
    const t0 = performance.now();
    button.click();
    drawn.then((t1) => done(t1 - t0));`);
}

// Hover changes: the pointer crossing into another tile (element tiles: mouseover/mouseout
// as the web view sends them; canvas: a mousemove at a point of another tile), until the
// hover box shows the new tile's path.
async function hoverChanges(driver, count) {
  return driver.executeAsyncScript(`
    const [count, done] = arguments;
    const b = window.__fkBench;
    const canvas = document.querySelector('canvas[aria-label="Token Size Treemap"]');
    const tiles = [...document.querySelectorAll('[data-tile]')];
    const boxPath = () => {
      const line = [...document.querySelectorAll('div')].find((d) => !d.children.length && d.textContent.startsWith('% of Total: '));
      return line ? line.nextElementSibling.textContent : null;
    };
    const times = [];
    let prev = null;
    const step = (i) => {
      if (i === count) { done(times); return; }
      const before = boxPath();
      const drawn = b.drawnWhen(() => boxPath() !== null && boxPath() !== before);
      const t0 = performance.now();
      if (canvas) {
        const r = canvas.getBoundingClientRect();
        const at = { bubbles: true, clientX: r.left + r.width * (((i * 37) % 97) + 1.5) / 100, clientY: r.top + r.height * (((i * 61) % 97) + 1.5) / 100 };
        canvas.dispatchEvent(new MouseEvent('mousemove', at));
      } else {
        const tile = tiles[i % tiles.length];
        const r = tile.getBoundingClientRect();
        const at = { bubbles: true, clientX: r.left + 1, clientY: r.top + 1 };
        if (prev) prev.dispatchEvent(new MouseEvent('mouseout', { ...at, relatedTarget: tile }));
        tile.dispatchEvent(new MouseEvent('mouseover', { ...at, relatedTarget: prev }));
        prev = tile;
      }
      drawn.then((t1) => { times.push(t1 - t0); step(i + 1); });
    };
    step(0);`, count);
}

async function session(dirs) {
  const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-bench-data-'));
  fs.mkdirSync(path.join(dataHome, 'com.forklume.app'));
  fs.writeFileSync(path.join(dataHome, 'com.forklume.app/workspaces.json'),
    JSON.stringify({ recent: dirs.map((d) => ({ name: d, path: d })) }));
  return startSession(PROGRAM, { dataHome });
}

function smallFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-bench-small-'));
  for (let i = 0; i < 10; i++) fs.writeFileSync(path.join(dir, `f${i}.ts`), 'export const x = 1;\n'.repeat(i + 1));
  return dir;
}

const results = { settle: [], floorSettle: [], sort: [], floorSort: [], hover: [], hoverSmall: [], replies: 0, wall: [], tiles: 0 };
for (let run = 0; run < RUNS; run++) {
  const small = smallFolder();
  const s = await session([folder, small]);
  try {
    const { driver } = s;
    await driver.manage().setTimeouts({ script: 600000 });
    const tick = await openAndTick(driver, folder);
    results.settle.push(tick.settle);
    results.wall.push(tick.wall);
    results.replies = tick.replies;
    // Every file of the folder holds text, so each selected file has a tile.
    results.tiles = await driver.executeScript(`
      const h = [...document.querySelectorAll('h2')].find((e) => e.textContent === 'Selection Summary');
      return parseInt(h.nextElementSibling.textContent, 10);`);
    results.mode = await driver.executeScript('return document.querySelector("canvas[aria-label=\\"Token Size Treemap\\"]") ? "canvas" : "elements"');
    const rows = await driver.executeScript('return document.querySelectorAll("[data-row]").length');
    results.rowsBuilt = rows;
    results.floorSettle.push(await driver.executeAsyncScript(FLOOR, results.tiles));
    for (let i = 0; i < 2; i++) results.sort.push(await sortClick(driver));
    results.floorSort.push(await driver.executeAsyncScript(FLOOR, results.tiles));
    results.hover.push(...(await hoverChanges(driver, 20)));
    // The peer of the hover change: the same page with a ten-file selection.
    await driver.executeScript('location.reload()');
    await openAndTick(driver, small);
    results.hoverSmall.push(...(await hoverChanges(driver, 20)));
  } finally {
    await s.stop();
    fs.rmSync(small, { recursive: true, force: true });
    fs.rmSync(s.dataHome, { recursive: true, force: true });
  }
}

const line = (label, ours, peer, peerLabel) =>
  console.log(`${label}: ${ms(median(ours))} (runs ${ours.map(ms).join(', ')}); ${peerLabel} ${ms(median(peer))}; ratio ${(median(ours) / median(peer)).toFixed(2)}`);
console.log(`folder ${folder}: ${results.tiles} tiles (${results.mode}), ${results.replies} count replies, ${results.rowsBuilt} summary rows built; tick to drawn (wall) ${results.wall.map((w) => `${(w / 1000).toFixed(1)} s`).join(', ')}`);
line('last count reply -> both panels drawn', results.settle, results.floorSettle, 'floor (plain boxes)');
line('sort click -> redrawn', results.sort, results.floorSort, 'floor (plain boxes)');
line('hover change -> box drawn', results.hover, results.hoverSmall, 'same with 10 tiles');
