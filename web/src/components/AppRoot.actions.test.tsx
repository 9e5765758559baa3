// The top bar, the settings dialog and the update banner in their places in AppRoot.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import { makeTree } from '../test/trees';
import { AppRoot } from './AppRoot';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

const proj = makeTree('/w/proj', { src: { 'a.ts': null, lib: { 'b.ts': null } }, 'README.md': null });
const UPDATE = { rid: 1, currentVersion: '0.1.8', version: '0.2.0', date: null, body: null, rawJson: {} };

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  core.seedStore('workspaces.json', 'recent', [{ name: '/w/proj', path: '/w/proj' }]);
  core.handle('open_workspace', () => [proj]);
  core.handle('calculate_tokens_for_files', ({ filePaths }) =>
    Object.fromEntries((filePaths as string[]).map((p) => [p, p.length])),
  );
  core.handle('copy_files_with_tree_to_clipboard', () => null);
});

async function openProject() {
  await userEvent.click(await screen.findByRole('button', { name: 'proj' }));
  await screen.findByText('src');
}
const tick = async (name: string) => userEvent.click(screen.getByText(name));
const exportButton = () => screen.getByRole('button', { name: /Export Selection to Clipboard/ });
const exports = () => core.callsOf('copy_files_with_tree_to_clipboard').map((c) => c.args);

// The whole page renders in jsdom here: give a loaded machine time.
describe('AppRoot actions', { timeout: 30000 }, () => {
  it('exports the ticked files in order with the saved option, then with the one chosen in the dialog', async () => {
    core.handle('get_application_settings', () => ({ schemaVersion: 1, appVersion: '0.1.8', treeOption: 'include-only-selected' }));
    render(<AppRoot />);
    await openProject();
    expect(exportButton()).toBeDisabled();
    await tick('README.md');
    await tick('src');
    await tick('a.ts');
    await tick('lib');
    await tick('b.ts');
    await waitFor(() => expect(exportButton()).toBeEnabled());
    await userEvent.click(exportButton());
    const paths = ['/w/proj/README.md', '/w/proj/src/a.ts', '/w/proj/src/lib/b.ts'];
    expect(exports()).toEqual([{ dirPath: '/w/proj', selectedFilePaths: paths, treeOption: 'include-only-selected' }]);

    await userEvent.click(screen.getByRole('button', { name: 'Settings' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByRole('radio', { name: 'Include only selected files in tree' })).toBeChecked();
    await userEvent.click(within(dialog).getByRole('radio', { name: 'Do not include file tree' }));
    expect(core.callsOf('update_application_settings').map((c) => c.args)).toEqual([
      { settings: { schemaVersion: 1, appVersion: '0.1.8', treeOption: 'do-not-include' } },
    ]);
    await userEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    await userEvent.click(exportButton());
    expect(exports()[1]).toEqual({ dirPath: '/w/proj', selectedFilePaths: paths, treeOption: 'do-not-include' });
    // No reload of the page: the settings were read once, the folder opened once.
    expect(core.callsOf('get_application_settings')).toHaveLength(1);
    expect(core.callsOf('open_workspace')).toHaveLength(1);
  });

  it('keeps the chosen option in the page when the core does not store it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.handle('update_application_settings', () => {
      throw 'Failed to save settings: Permission denied (os error 13)';
    });
    render(<AppRoot />);
    await openProject();
    await tick('README.md');
    await userEvent.click(screen.getByRole('button', { name: 'Settings' }));
    await userEvent.click(screen.getByRole('radio', { name: 'Do not include file tree' }));
    expect(screen.getByRole('radio', { name: 'Do not include file tree' })).toBeChecked();
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    await userEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByRole('radio', { name: 'Do not include file tree' })).toBeChecked();
  });

  it('offers an update on the empty right panel, checking afresh each time the welcome screen returns', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    render(<AppRoot />);
    expect(await screen.findByText('An update is available! ✨')).toBeInTheDocument();
    await openProject();
    expect(screen.queryByText('An update is available! ✨')).toBeNull();
    expect(screen.getByRole('button', { name: /Export Selection to Clipboard/ })).toBeInTheDocument();
    await userEvent.click(screen.getByTitle('Close directory'));
    expect(await screen.findByText('An update is available! ✨')).toBeInTheDocument();
    expect(core.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(core.callsOf('close_workspace')).toHaveLength(1);
  });

  it('"Quick Open" opens a folder through the picker', async () => {
    render(<AppRoot />);
    await openProject();
    core.handle('plugin:dialog|open', () => null);
    await userEvent.click(screen.getByRole('button', { name: 'Quick Open' }));
    expect(core.callsOf('plugin:dialog|open').map((c) => c.args)).toEqual([{ directory: true, multiple: false }]);
  });
});
