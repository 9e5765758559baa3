// The page's tree in the real window on a big folder (bench/page_tree.sh runs it): open from
// the recent list, expand every folder, tick the root, one small call's round trip, memory,
// and start-up to the welcome screen, each beside its peer measured in the same run.
// Usage: node bench/page_tree.mjs FOLDER [RUNS]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD, startSession, welcomeShown } from '../tests/e2e/driver.mjs';

const FOLDER = path.resolve(process.argv[2]);
const RUNS = Number(process.argv[3] ?? 3);
const PROGRAM = path.join(BUILD, 'forklume');
const INVOKE = path.join(BUILD, 'tools/forklume-invoke/forklume-invoke');
const PEER = path.join(BUILD, 'bench/shell_peer');
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fmt = (ms) => `${ms.toFixed(ms < 10 ? 2 : 0)} ms`;
const ratio = (a, b) => (a / b).toFixed(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lines = [];
const report = (line) => { lines.push(line); console.log(line); };

function freshDataHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-bench-'));
  fs.mkdirSync(path.join(home, 'com.forklume.app'));
  fs.writeFileSync(path.join(home, 'com.forklume.app/workspaces.json'), JSON.stringify({ recent: [{ name: FOLDER, path: FOLDER }] }));
  return home;
}

// PSS in kB of a process and all its descendants (the web and network processes).
function treePss(pid) {
  const pids = [pid];
  for (let i = 0; i < pids.length; i++) {
    for (const task of fs.readdirSync(`/proc/${pids[i]}/task`)) {
      try {
        for (const c of fs.readFileSync(`/proc/${pids[i]}/task/${task}/children`, 'utf8').trim().split(/\s+/)) if (c) pids.push(Number(c));
      } catch { /* gone */ }
    }
  }
  let total = 0;
  for (const p of pids) {
    try { total += Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]); } catch { /* gone */ }
  }
  return total;
}

// When a process started, in ms since the epoch (clock ticks since boot, plus the boot time).
function startedAt(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const btime = Number(/^btime (\d+)/m.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]);
  const hz = Number(execFileSync('getconf', ['CLK_TCK']).toString());
  return btime * 1000 + (ticks * 1000) / hz;
}

async function open(driver) {
  return driver.executeAsyncScript(`
    const [name, done] = arguments;
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent === name);
    const t0 = performance.now();
    const check = () => {
      if (document.querySelectorAll('.file-row').length > 1) done(performance.now() - t0);
      else requestAnimationFrame(check);
    };
    button.click();
    requestAnimationFrame(check);`, path.basename(FOLDER));
}

// Clicks a button and answers the time to the first frame that shows the folders collapsed
// ("collapsed": only the root row) or expanded ("expanded"). (The page's policy allows no
// eval, so the test is picked by name.)
function clickUntil(driver, selector, ready) {
  return driver.executeAsyncScript(`
    const [selector, ready, done] = arguments;
    const tests = {
      collapsed: () => document.querySelectorAll('.file-row').length === 1,
      expanded: () => !!document.querySelector('[aria-label="Collapse All Folders"]') && document.querySelectorAll('.file-row').length > 1,
    };
    const test = tests[ready];
    const t0 = performance.now();
    const check = () => (test() ? done(performance.now() - t0) : requestAnimationFrame(check));
    document.querySelector(selector).click();
    requestAnimationFrame(check);`, selector, ready);
}

// Each visible tree row as "depth name", top to bottom of the view.
const VIEW_ROWS = `
  const area = document.querySelector('[data-tree-area]');
  const box = area.getBoundingClientRect();
  return [...document.querySelectorAll('.file-row')].filter((r) => {
    const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom;
  }).map((r) => r.style.getPropertyValue('--depth') + ' ' + r.children[2].textContent);`;

function flatten(node, depth, out) {
  out.push(`${depth} ${node.name}`);
  for (const c of node.children ?? []) flatten(c, depth + 1, out);
  return out;
}

// --- the peers ---
function coreScan() {
  const times = [];
  const opens = [];
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-bench-'));
  let tree;
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    const out = spawnSync(INVOKE, ['get_file_tree', JSON.stringify({ dirPath: FOLDER, withTokens: false })],
      { env: { ...process.env, XDG_DATA_HOME: home }, maxBuffer: 1 << 30 });
    times.push(performance.now() - t0);
    tree = JSON.parse(out.stdout.toString())[0];
    // The command the page sends: the same scan, then a watch on every folder.
    const t1 = performance.now();
    spawnSync(INVOKE, ['open_workspace', JSON.stringify({ dirPath: FOLDER })], { env: { ...process.env, XDG_DATA_HOME: home }, maxBuffer: 1 << 30 });
    opens.push(performance.now() - t1);
  }
  return { ms: median(times), openMs: median(opens), tree };
}

function coreBatches(files) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-bench-'));
  const list = path.join(home, 'batches.tsv');
  const batches = [];
  for (let i = 0; i < files.length; i += 25) batches.push(`calculate_tokens_for_files\t${JSON.stringify({ filePaths: files.slice(i, i + 25) })}`);
  fs.writeFileSync(list, batches.join('\n') + '\n');
  const out = spawnSync(INVOKE, ['--in-turn', '--calls', list], { env: { ...process.env, XDG_DATA_HOME: home, FORKLUME_LOG: 'error' }, maxBuffer: 1 << 30 });
  const m = /answered in turn in ([\d.]+) ms/.exec(out.stderr.toString());
  return { ms: Number(m[1]), batches: batches.length };
}

async function peerStartup() {
  const child = spawn(PEER, [], { stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  const ms = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('peer did not answer')), 30000);
    child.stdout.on('data', (d) => {
      text += d;
      const m = /first message after ([\d.]+) ms/.exec(text);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
  });
  child.kill();
  return ms;
}

// --- the page ---
const opens = [], startups = [], peers = [];
let welcomePss = 0;
const scan = coreScan();
const files = flatten(scan.tree, 0, []).length;
for (let run = 0; run < RUNS; run++) {
  peers.push(await peerStartup());
  const session = await startSession(PROGRAM, { dataHome: freshDataHome() });
  const driver = session.driver;
  try {
    await driver.manage().setTimeouts({ script: 900000 });
    await driver.wait(() => welcomeShown(driver), 30000);
    const pid = session.programPid();
    const drawn = await driver.wait(() => driver.executeScript(
      "const m = performance.getEntriesByName('welcome-screen-drawn')[0]; return m ? performance.timeOrigin + m.startTime : null"), 10000);
    startups.push(drawn - startedAt(pid));
    await sleep(1000);
    if (run === RUNS - 1) welcomePss = treePss(pid);
    opens.push(await open(driver));
    if (run < RUNS - 1) continue;

    // Expand every folder (collapse first: the opened folder shows its root row open).
    await clickUntil(driver, '[aria-label="Collapse All Folders"]', 'collapsed');
    const expand = await clickUntil(driver, '[aria-label="Expand All Folders"]', 'expanded');
    const expected = flatten(scan.tree, 0, []);
    const shown = await driver.executeScript(VIEW_ROWS);
    const same = JSON.stringify(shown) === JSON.stringify(expected.slice(0, shown.length));
    const domRows = await driver.executeScript("return document.querySelectorAll('.file-row').length");
    const height = await driver.executeScript("return document.querySelector('[data-tree-area]').scrollHeight");
    // Scrolling: the time from a jump of the scroll position to the frame that shows it.
    const frames = await driver.executeAsyncScript(`
      const done = arguments[0];
      const area = document.querySelector('[data-tree-area]');
      const times = []; let k = 0;
      const step = () => {
        if (k === 60) { area.scrollTop = 0; return done(times); }
        const t0 = performance.now();
        area.scrollTop = k % 2 ? (area.scrollHeight * k) / 61 : area.scrollTop + 20 * 12;
        k++;
        requestAnimationFrame(() => requestAnimationFrame(() => { times.push(performance.now() - t0); step(); }));
      };
      step();`);
    await sleep(200);
    await driver.executeAsyncScript(`
      const done = arguments[0];
      document.querySelector('[data-tree-area]').scrollTop = 20 * 40000;
      requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
    const deepShown = await driver.executeScript(VIEW_ROWS);
    const at = expected.indexOf(deepShown[0]);
    const deepSame = at >= 0 && JSON.stringify(deepShown) === JSON.stringify(expected.slice(at, at + deepShown.length));
    await driver.executeScript("document.querySelector('[data-tree-area]').scrollTop = 0");
    await sleep(200);

    // Tick the root: boxes redrawn, then the total settled (no loader left).
    const ticked = await driver.executeAsyncScript(`
      const done = arguments[0];
      const root = document.querySelector('.file-row [role=checkbox]');
      const t0 = performance.now();
      let drawn = null;
      const check = () => {
        const boxes = [...document.querySelectorAll('.file-row [role=checkbox]')];
        if (drawn === null && boxes.every((b) => b.getAttribute('aria-checked') === 'true')) drawn = performance.now() - t0;
        const loading = document.querySelector('[aria-label="Counting tokens"]');
        if (drawn !== null && !loading) {
          const line = [...document.querySelectorAll('div.whitespace-nowrap')].find((d) => d.textContent.includes('files selected'));
          return done({ drawn, settled: performance.now() - t0, line: line.textContent });
        }
        setTimeout(check, 5);
      };
      root.click();
      requestAnimationFrame(check);`);
    await sleep(3000);
    const tickedPss = treePss(pid);
    const elements = await driver.executeScript("return document.getElementsByTagName('*').length");

    // One small call's round trip through the page's road, 1,000 times one after another. The
    // page's clock is coarse (WebKit rounds performance.now()), so the calls are timed in groups
    // of ten: the median of the 100 groups, divided by ten.
    const trips = await driver.executeAsyncScript(`
      const done = arguments[0];
      const call = (c) => fetch('forklume://localhost/ipc/' + encodeURIComponent(c), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).then((r) => r.text());
      (async () => {
        const out = {};
        for (const c of ['plugin:app|version', 'get_application_settings']) {
          const t = [];
          for (let g = 0; g < 100; g++) {
            const t0 = performance.now();
            for (let i = 0; i < 10; i++) await call(c);
            t.push((performance.now() - t0) / 10);
          }
          t.sort((a, b) => a - b);
          out[c] = (t[49] + t[50]) / 2;
        }
        done(out);
      })();`);
    // The open's parts: the page's call alone (reply read and parsed, nothing drawn).
    const rawOpen = await driver.executeAsyncScript(`
      const [dirPath, done] = arguments;
      const t0 = performance.now();
      fetch('forklume://localhost/ipc/open_workspace', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ dirPath }) })
        .then((r) => r.text()).then((t) => { JSON.parse(t); done(performance.now() - t0); });`, FOLDER);

    const fileList = [];
    (function walk(n) { if (!n.is_directory) fileList.push(n.path); for (const c of n.children ?? []) walk(c); })(scan.tree);
    const batches = coreBatches(fileList);
    // The same batches sent by the page's road alone, one after another, nothing drawn: what
    // the window's calls cost beside the core's work.
    const road = await driver.executeAsyncScript(`
      const [files, done] = arguments;
      (async () => {
        const t0 = performance.now();
        for (let i = 0; i < files.length; i += 25) {
          const r = await fetch('forklume://localhost/ipc/calculate_tokens_for_files', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ filePaths: files.slice(i, i + 25) }) });
          JSON.parse(await r.text());
        }
        done(performance.now() - t0);
      })();`, fileList);

    report(`folder: ${expected.length} rows (${fileList.length} files), ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    report(`open from the recent list to the root's children drawn: ${fmt(median(opens))} (runs ${opens.map((o) => o.toFixed(0)).join(', ')}); forklume-invoke get_file_tree ${fmt(scan.ms)}; ratio ${ratio(median(opens), scan.ms)}; forklume-invoke open_workspace ${fmt(scan.openMs)}, ratio ${ratio(median(opens), scan.openMs)}; of it, the page's open_workspace call alone (reply parsed, nothing drawn) ${fmt(rawOpen)}`);
    report(`Expand All Folders to the first screen drawn: ${fmt(expand)}; rows in the DOM ${domRows} of ${expected.length}; list height ${height} px; first screen identical: ${same}; a screen 40,000 rows down identical: ${deepSame}`);
    report(`scrolling, position change to the frame that shows it: median ${fmt(median(frames))}, max ${fmt(Math.max(...frames))} (60 jumps)`);
    report(`tick the root: boxes redrawn ${fmt(ticked.drawn)}; total settled ${fmt(ticked.settled)} ("${ticked.line}"); core, ${batches.batches} batches in turn: ${fmt(batches.ms)}; ratio ${ratio(ticked.settled, batches.ms)}; the same batches through the page's road alone: ${fmt(road)}`);
    report(`one small call's round trip, median of 1,000: plugin:app|version ${fmt(trips['plugin:app|version'])}, get_application_settings ${fmt(trips.get_application_settings)}`);
    report(`PSS, program and its web processes: welcome screen ${(welcomePss / 1024).toFixed(0)} MB; tree open, expanded and ticked ${(tickedPss / 1024).toFixed(0)} MB; ratio ${ratio(tickedPss, welcomePss)}; elements in the page then: ${elements}`);
  } finally {
    await session.stop();
  }
}
// Start-up without WebDriver, both programs timed alike: from the spawn to the line that says
// the page's start-up calls were answered (ours: the settings and the recent list; the peer:
// its one message).
async function untilLines(command, args, env, patterns) {
  const t0 = performance.now();
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  const ms = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not answer`)), 30000);
    child.stdout.on('data', (d) => {
      text += d;
      if (patterns.every((p) => p.test(text))) { clearTimeout(timer); resolve(performance.now() - t0); }
    });
  });
  child.kill();
  await new Promise((r) => child.on('exit', r));
  return ms;
}
const plainOurs = [], plainPeer = [];
for (let run = 0; run < RUNS; run++) {
  plainPeer.push(await untilLines(PEER, [], {}, [/first message/]));
  plainOurs.push(await untilLines(PROGRAM, [], { XDG_DATA_HOME: freshDataHome(), FORKLUME_LOG: 'forklume_lib::shell=debug' },
    [/Answered page call get_application_settings/, /Answered page call plugin:store\|get/]));
}
report(`start to the page's start-up calls answered (no WebDriver, from the spawn): ${fmt(median(plainOurs))} (runs ${plainOurs.map((s) => s.toFixed(0)).join(', ')}); bare WebKitGTK peer to its first message ${fmt(median(plainPeer))}; ratio ${ratio(median(plainOurs), median(plainPeer))}`);
report(`start to the welcome screen drawn: ${fmt(median(startups))} (runs ${startups.map((s) => s.toFixed(0)).join(', ')}); bare WebKitGTK peer to its first message ${fmt(median(peers))}; ratio ${ratio(median(startups), median(peers))}`);
