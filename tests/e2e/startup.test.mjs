// The program started as a user starts it, without automation: no inspector port opens
// whatever the environment asks for, a web process that dies is logged and replaced while
// the core carries on, and a start with standard output closed keeps the display's
// connection off descriptor 1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BUILD, freePort, processesWithMarker } from './driver.mjs';

const PROGRAM = path.join(BUILD, 'forklume');
const SETTINGS_READ = 'INFO forklume_lib::services::settings_service: Loading application settings through the key-value store...';

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}


async function until(what, done, ms = 30000) {
  const end = Date.now() + ms;
  while (!done()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe('program without automation', () => {
  let program;
  let log = '';
  let dataHome;
  const marker = `startup-${process.pid}`;
  const ports = {};
  const times = (line) => log.split('\n').filter((l) => l.endsWith(line)).length;

  before(async () => {
    dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-startup-'));
    ports.http = await freePort();
    ports.remote = await freePort();
    const env = { ...process.env };
    delete env.FORKLUME_AUTOMATION;
    Object.assign(env, {
      FORKLUME_E2E_RUN: marker,
      XDG_DATA_HOME: dataHome,
      NO_COLOR: '1',
      NO_AT_BRIDGE: '1',
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${ports.http}`,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${ports.remote}`,
    });
    program = spawn(PROGRAM, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    program.stdout.on('data', (d) => { log += d; });
    // The page is up once it has asked the core for the settings.
    await until('the page', () => times(SETTINGS_READ) >= 1);
  });
  after(() => {
    program?.kill('SIGKILL');
    fs.rmSync(dataHome, { recursive: true, force: true });
  });

  test('no inspector port listens, whatever the environment asks for', async () => {
    assert.equal(await listening(ports.http), false, 'WEBKIT_INSPECTOR_HTTP_SERVER');
    assert.equal(await listening(ports.remote), false, 'WEBKIT_INSPECTOR_SERVER');
  });

  test('a web process that dies is logged and the page is loaded again', async () => {
    const webProcesses = () => processesWithMarker(marker).filter((p) => p.exe.endsWith('/WebKitWebProcess'));
    const killed = webProcesses().map((p) => p.pid);
    assert.ok(killed.length >= 1, 'the page has a web process');
    const before = times(SETTINGS_READ);
    for (const pid of killed) process.kill(pid, 'SIGKILL');
    await until('the error line', () => times('ERROR forklume_lib::shell: The web process of window main crashed; loading the page again') >= 1);
    // The new page asks the same core again, served by a new web process.
    await until('the page loaded again', () => times(SETTINGS_READ) > before);
    assert.equal(program.exitCode, null, 'the program is still running');
    assert.ok(webProcesses().some((p) => !killed.includes(p.pid)), 'a new web process');
  });
});

test('started with standard output closed, descriptor 1 holds /dev/null, not the display connection', async () => {
  const dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-closed-'));
  const marker = `closed-${process.pid}`;
  const env = { ...process.env, FORKLUME_E2E_RUN: marker, XDG_DATA_HOME: dataHome, NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
  delete env.FORKLUME_AUTOMATION;
  const shell = spawn('sh', ['-c', 'exec "$0" >&-', PROGRAM], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  try {
    // The window is up once its web process runs.
    await until('the web process', () => processesWithMarker(marker).some((p) => p.exe.endsWith('/WebKitWebProcess')));
    assert.equal(fs.readlinkSync(`/proc/${shell.pid}/fd/1`), '/dev/null');
    assert.equal(shell.exitCode, null, 'the program is still running');
  } finally {
    shell.kill('SIGKILL');
    fs.rmSync(dataHome, { recursive: true, force: true });
  }
});
