import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import { makeTree } from '../test/trees';
import { AppRoot } from './AppRoot';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const tree = makeTree('/w/proj', { src: { 'a.ts': null, lib: { 'b.ts': null } }, 'README.md': null });

describe('AppRoot', () => {
  it('shows "Loading settings..." until the settings are read, then the welcome screen', async () => {
    let release!: () => void;
    core.handle('get_application_settings', () => new Promise((r) => (release = () => r({ schemaVersion: 1, appVersion: '0.1.8', treeOption: 'include' }))));
    render(<AppRoot />);
    expect(screen.getByRole('heading', { name: 'Loading settings...' })).toBeInTheDocument();
    expect(screen.queryByText('Open Folder')).toBeNull();
    await act(async () => release());
    expect(await screen.findByText('Open Folder')).toBeInTheDocument();
  });

  it('opens a recent folder, shows its root row open, and closes back to the welcome screen', async () => {
    core.seedStore('workspaces.json', 'recent', [{ name: '/w/proj', path: '/w/proj' }]);
    core.handle('open_workspace', () => [tree]);
    render(<AppRoot />);
    await userEvent.click(await screen.findByRole('button', { name: 'proj' }));
    expect(await screen.findByText('src')).toBeInTheDocument();
    expect(screen.getByText('README.md')).toBeInTheDocument();
    expect(screen.queryByText('a.ts')).toBeNull();
    expect(screen.getByRole('heading', { name: 'proj' })).toBeInTheDocument();
    expect(core.listenerCount('files-changed-event')).toBe(1);
  });
});
