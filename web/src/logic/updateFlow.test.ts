import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import { runUpdateFlow } from './updateFlow';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

const UPDATE = {
  rid: 7,
  currentVersion: '0.1.8',
  version: '0.2.0',
  date: '2026-12-01T00:00:00Z',
  body: 'Faster scans.',
  rawJson: {},
};
const QUESTION =
  'Update available!\n\nVersion: 0.2.0\nRelease Notes:\nFaster scans.\n\nDownload and install now?';
const RESTART = 'Update installed successfully. Restart now to apply?';

let core: FakeCore;
let alerts: string[];
let logs: unknown[][];
let errors: unknown[][];

beforeEach(() => {
  core = resetFakeCore();
  alerts = [];
  vi.spyOn(window, 'alert').mockImplementation((text) => void alerts.push(String(text)));
  logs = [];
  errors = [];
  vi.spyOn(console, 'log').mockImplementation((...args) => void logs.push(args));
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args));
});

// Scripts the user's answers to the questions, in order.
function answers(...replies: boolean[]) {
  core.handle('plugin:dialog|confirm', () => replies.shift() ?? false);
}
const questions = () => core.callsOf('plugin:dialog|confirm').map((c) => c.args);

describe('runUpdateFlow', () => {
  it('with no newer release says so and asks nothing', async () => {
    core.handle('plugin:updater|check', () => null);
    await runUpdateFlow();
    expect(alerts).toEqual(['You are running the latest version.']);
    expect(logs).toEqual([['No update found.']]);
    expect(questions()).toEqual([]);
  });

  it('asks the first question with the release and stops when it is declined', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    answers(false);
    await runUpdateFlow();
    expect(questions()).toEqual([{ message: QUESTION, title: 'Update Found' }]);
    expect(alerts).toEqual(['Update cancelled by user.']);
    expect(logs).toEqual([['Update cancelled by user.']]);
    expect(core.callsOf('plugin:updater|download_and_install')).toEqual([]);
  });

  it.each([
    ['empty', ''],
    ['missing', null],
  ])('shows "No release notes provided." for %s notes', async (_, body) => {
    core.handle('plugin:updater|check', () => ({ ...UPDATE, body }));
    await runUpdateFlow();
    expect(questions()[0].message).toBe(
      'Update available!\n\nVersion: 0.2.0\nRelease Notes:\nNo release notes provided.\n\nDownload and install now?',
    );
  });

  it('installs the checked update, then restarts when the user agrees', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    core.handle('plugin:updater|download_and_install', () => null);
    answers(true, true);
    await runUpdateFlow();
    expect(core.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 7 }]);
    expect(questions()).toEqual([
      { message: QUESTION, title: 'Update Found' },
      { message: RESTART, title: 'Restart Required' },
    ]);
    expect(core.callsOf('plugin:process|restart')).toHaveLength(1);
    expect(alerts).toEqual([]);
  });

  it('after a declined restart tells the user to restart later', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    core.handle('plugin:updater|download_and_install', () => null);
    answers(true, false);
    await runUpdateFlow();
    expect(alerts).toEqual(['Update installed. Please restart the application later to apply the changes.']);
    expect(core.callsOf('plugin:process|restart')).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('skips the first question when asked to', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    core.handle('plugin:updater|download_and_install', () => null);
    answers(false);
    await runUpdateFlow(true);
    expect(questions()).toEqual([{ message: RESTART, title: 'Restart Required' }]);
    expect(core.callsOf('plugin:updater|download_and_install')).toHaveLength(1);
  });

  // Failures: the core rejects plug-in calls with plain text; an Error shows its message.
  interface FailureCase {
    name: string;
    check: () => unknown;
    install: () => unknown;
    replies: boolean[] | null; // null: the question itself fails
    restart?: () => unknown;
    log: unknown[];
    alert: string;
  }
  it.each<FailureCase>([
    {
      name: 'a failed check',
      check: () => {
        throw 'The updater is not available in this build';
      },
      install: () => null,
      replies: [],
      log: ['Failed to check for updates:', 'The updater is not available in this build'],
      alert: 'Failed to check for updates: The updater is not available in this build',
    },
    {
      name: 'a failed first question',
      check: () => UPDATE,
      install: () => null,
      replies: null,
      log: ['Failed to check for updates:', new Error('no window')],
      alert: 'Failed to check for updates: no window',
    },
    {
      name: 'a failed download',
      check: () => UPDATE,
      install: () => {
        throw 'Signature verification failed';
      },
      replies: [true],
      log: ['Update installation failed:', 'Signature verification failed'],
      alert: 'Failed to install update: Signature verification failed',
    },
    {
      name: 'a failed restart',
      check: () => UPDATE,
      install: () => null,
      replies: [true, true],
      restart: () => {
        throw 'Failed to restart: No such file or directory (os error 2)';
      },
      log: ['Update installation failed:', 'Failed to restart: No such file or directory (os error 2)'],
      alert: 'Failed to install update: Failed to restart: No such file or directory (os error 2)',
    },
  ])('$name is logged and alerted', async ({ check, install, replies, restart, log, alert }) => {
    core.handle('plugin:updater|check', check);
    core.handle('plugin:updater|download_and_install', install);
    if (replies) answers(...replies);
    else
      core.handle('plugin:dialog|confirm', () => {
        throw new Error('no window');
      });
    if (restart) core.handle('plugin:process|restart', restart);
    await runUpdateFlow();
    expect(errors).toEqual([log]);
    expect(alerts).toEqual([alert]);
    expect(logs).toEqual([]);
  });
});
