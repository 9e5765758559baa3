// Starts WebKitWebDriver and a WebDriver session on the real program, with its own
// per-user data folder, and finds the program's process to watch it end.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Builder } from 'selenium-webdriver';

export const ROOT = path.resolve(import.meta.dirname, '../..');
export const BUILD = process.env.BUILD_DIR ? path.resolve(ROOT, process.env.BUILD_DIR) : path.join(ROOT, 'build');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// Processes whose environment carries our run marker (the program and its web processes).
// A new folder under the temporary folder holding files (relative path -> text).
export function makeFolder(prefix, files) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), text);
  }
  return folder;
}

// A new data home whose "workspaces.json" lists the folders as recent workspaces, newest first.
export function dataHomeWithRecent(...folders) {
  const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-'));
  fs.mkdirSync(path.join(dataHome, 'com.forklume.app'));
  fs.writeFileSync(path.join(dataHome, 'com.forklume.app/workspaces.json'),
    JSON.stringify({ recent: folders.map((folder) => ({ name: folder, path: folder })) }));
  return dataHome;
}

export function processesWithMarker(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
      if (env.split('\0').includes(`FORKLUME_E2E_RUN=${marker}`)) {
        const exe = fs.readlinkSync(`/proc/${pid}/exe`);
        found.push({ pid: Number(pid), exe });
      }
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// Opens a session on binary (env: more variables for the program); answers
// { driver, dataHome, programPid(), stop() }.
export async function startSession(binary, { dataHome, args = [], env: extra = {} } = {}) {
  const port = await freePort();
  const marker = `${process.pid}-${port}`;
  dataHome ??= fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-'));
  const env = {
    ...process.env,
    FORKLUME_AUTOMATION: '1',
    FORKLUME_E2E_RUN: marker,
    XDG_DATA_HOME: dataHome,
    NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
    ...(process.env.E2E_COMPOSITING ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }),
    ...extra,
  };
  const webdriver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverErrors = '';
  webdriver.stderr.on('data', (d) => { driverErrors += d; });
  await waitForPort(port, 10000);
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'forklume', 'webkitgtk:browserOptions': { binary, args } })
    .build();
  const programPid = () => processesWithMarker(marker).find((p) => p.exe === fs.realpathSync(binary))?.pid;
  return {
    driver,
    dataHome,
    marker,
    programPid,
    driverErrors: () => driverErrors,
    async stop() {
      try { await driver.quit(); } catch { /* the program may be gone already */ }
      webdriver.kill('SIGTERM');
    },
  };
}

// Runs a page call from inside the page; answers { ok, value }.
export async function pageCall(driver, command, args = {}) {
  return driver.executeAsyncScript(`
    const [command, args, done] = arguments;
    fetch('/ipc/' + encodeURIComponent(command), {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args)})
      .then(async (r) => { const t = await r.text(); done({ ok: r.ok, status: r.status, value: t ? JSON.parse(t) : null }); })
      .catch((e) => done({ ok: false, error: String(e) }));
  `, command, args);
}

// A PNG of the window's page. WebKit answers a WebDriver screenshot after the page's next
// rendering update, which an idle page never makes, so the page is kept repainting a
// 1-pixel element while the picture is taken.
export async function screenshot(driver) {
  await driver.executeScript(`
    const el = document.createElement('div');
    el.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
    document.body.appendChild(el);
    let n = 0;
    window.__fkRepaint = { el, timer: setInterval(() => { el.style.opacity = (++n % 2) ? '0.02' : '0.01'; }, 16) };`);
  try {
    return Buffer.from(await driver.takeScreenshot(), 'base64');
  } finally {
    await driver.executeScript('clearInterval(window.__fkRepaint.timer); window.__fkRepaint.el.remove();');
  }
}

// True once the page shows its welcome screen (it has read the settings from the core).
export async function welcomeShown(driver) {
  return driver.executeScript(
    'return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Open Folder")');
}

// The program's native dialogs (GTK windows on the test's X display), through xdotool: the ids
// of the windows whose title is exactly title.
export function nativeWindows(title) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool answers status 1 when no window matches
  }
}

// Waits for the native yes/no question titled title, answers it with "Yes" or "No" (their
// mnemonics), and waits for it to close.
export async function answerNativeQuestion(title, yes, ms = 20000) {
  const end = Date.now() + ms;
  let ids = [];
  while (!(ids = nativeWindows(title)).length) {
    if (Date.now() > end) throw new Error(`no native question "${title}"`);
    await new Promise((r) => setTimeout(r, 100));
  }
  execFileSync('xdotool', ['windowfocus', ids[0]]);
  execFileSync('xdotool', ['key', '--clearmodifiers', yes ? 'alt+y' : 'alt+n']);
  while (nativeWindows(title).length) {
    if (Date.now() > end) throw new Error(`the native question "${title}" stayed open`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Records the page's calls to the core from now on (window.__calls: { command, args, status,
// value }, filled in when the answer arrives); the calls themselves go on unchanged.
export async function recordPageCalls(driver) {
  await driver.executeScript(`
    if (window.__calls) return;
    window.__calls = [];
    const realFetch = window.fetch.bind(window);
    window.fetch = async (url, init) => {
      const at = String(url).indexOf('/ipc/');
      if (at < 0) return realFetch(url, init);
      const entry = { command: decodeURIComponent(String(url).slice(at + 5)), args: init && init.body ? JSON.parse(init.body) : null };
      window.__calls.push(entry);
      const response = await realFetch(url, init);
      const text = await response.clone().text();
      entry.status = response.status;
      try { entry.value = text ? JSON.parse(text) : null; } catch { entry.value = text; }
      return response;
    };`);
}

// The recorded calls of command so far.
export async function pageCallsOf(driver, command) {
  return driver.executeScript('return window.__calls.filter((c) => c.command === arguments[0])', command);
}
