// A release server for the update tests: a test certificate authority and server certificate
// made by openssl, tests/platform/release_server.py serving a folder over HTTPS on 127.0.0.1,
// and releases signed by minisign with the key that build/tests/forklume-updater-e2e trusts.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD, ROOT } from './driver.mjs';

// The program built with the suite's update key, and that key's secret half.
export const UPDATER_PROGRAM = path.join(BUILD, 'tests/forklume-updater-e2e');
const SECRET_KEY = path.join(BUILD, 'tests/updater-test.key');

const OPENSSL_CONFIG = path.join(ROOT, 'tests/platform/test_certificates.cnf');

const run = (command, args) => execFileSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Starts the server; answers { dir, root, caBundle, url(name), publish(name, text), sign(name),
// manifest(version, file, signature), env, stop() }.
export async function startReleaseServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-release-'));
  const root = path.join(dir, 'www');
  fs.mkdirSync(root);
  const file = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', '-config', OPENSSL_CONFIG, '-extensions', 'ca_ext', ...ec, '-keyout', file('ca.key'),
    '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=Forklume e2e test authority']);
  run('openssl', ['req', '-new', '-config', OPENSSL_CONFIG, ...ec, '-keyout', file('server.key'), '-out', file('server.csr'),
    '-subj', '/CN=127.0.0.1']);
  run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-set_serial', '2',
    '-days', '2', '-extfile', OPENSSL_CONFIG, '-extensions', 'server_ext', '-out', file('server.pem')]);

  const server = spawn('python3', [path.join(ROOT, 'tests/platform/release_server.py'), root, file('server.pem'), file('server.key')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const [httpsPort] = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim().split(' ').map(Number));
    });
    server.on('exit', (code) => reject(new Error(`release server ended (${code})`)));
  });
  const url = (name) => `https://127.0.0.1:${httpsPort}/${name}`;

  return {
    dir,
    root,
    url,
    publish(name, content) {
      fs.writeFileSync(path.join(root, name), content);
      return url(name);
    },
    // base64 of the minisign signature file of root/name.
    sign(name) {
      const sig = path.join(dir, `${name}.minisig`);
      run('minisign', ['-S', '-s', SECRET_KEY, '-m', path.join(root, name), '-x', sig]);
      return fs.readFileSync(sig).toString('base64');
    },
    manifest(version, name, signature, notes = 'Faster counts and a new treemap') {
      return JSON.stringify({
        version, notes, pub_date: '2026-12-16T12:00:00Z',
        platforms: { 'linux-x86_64': { url: url(name), signature } },
      });
    },
    // The program's variables that point its updater here.
    env: { FORKLUME_UPDATER_TEST_ENDPOINT: url('latest.json'), FORKLUME_UPDATER_TEST_CA_BUNDLE: file('ca.pem') },
    stop() {
      server.stdin.end();
      server.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

// A copy of the program in a folder of its own, so an installed update replaces the copy only.
export function copyOfProgram() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'forklume-e2e-app-'));
  const program = path.join(folder, 'forklume');
  fs.copyFileSync(UPDATER_PROGRAM, program);
  fs.chmodSync(program, 0o755);
  return program;
}

// A "release": a script that records its arguments and the recent-workspaces store file it
// finds, then ends.
export function releaseScript(record) {
  return `#!/bin/sh\n{ printf '%s\\n' "$@"; echo ---; cat "$XDG_DATA_HOME/com.forklume.app/workspaces.json"; } > '${record}'\n`;
}
