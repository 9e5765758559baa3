import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import { flatTree, makeTree } from '../test/trees';
import { expectUncaught } from '../test/uncaught';
import type { FileTreeNode } from '../types';
import { AppRoot } from './AppRoot';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const proj = makeTree('/w/proj', { src: { 'a.ts': null, lib: { 'b.ts': null } }, 'README.md': null });
const other = makeTree('/w/other', { 'o.txt': null });
const trees: Record<string, FileTreeNode> = { '/w/proj': proj, '/w/other': other, '/w/many': flatTree('/w/many', 60) };

// A core that knows the trees above and counts a file as the length of its path.
function serveTrees() {
  core.handle('open_workspace', ({ dirPath }) => {
    const tree = trees[String(dirPath)];
    if (!tree) throw { code: 'file_tree_error', message: `Directory does not exist or is not a directory: "${dirPath}"` };
    return [tree];
  });
  core.handle('calculate_tokens_for_files', ({ filePaths }) =>
    Object.fromEntries((filePaths as string[]).map((p) => [p, p.length])),
  );
}

// Opens a folder through the picker, as the welcome screen's "Open Folder" does.
async function pick(path: string) {
  core.handle('plugin:dialog|open', () => path);
  await userEvent.click(await screen.findByRole('button', { name: /Open Folder/ }));
  await screen.findByRole('heading', { name: path.slice(path.lastIndexOf('/') + 1) });
}

const row = (name: string) => {
  const found = [...document.querySelectorAll<HTMLElement>('.file-row')].filter((r) => within(r).queryByText(name));
  expect(found).toHaveLength(1);
  return found[0];
};
const box = (name: string) => within(row(name)).getByRole('checkbox');
// The sidebar's totals line (the left column comes first; the summary and treemap repeat it).
const totals = () => screen.getAllByText(/files selected/)[0].closest('div')!.textContent;

describe('AppRoot', () => {
  it('shows "Loading settings..." until the settings are read, then the welcome screen', async () => {
    let release!: () => void;
    core.handle('get_application_settings', () => new Promise((r) => (release = () => r({ schemaVersion: 1, appVersion: '0.1.8', treeOption: 'include' }))));
    render(<AppRoot />);
    expect(screen.getByRole('heading', { name: 'Loading settings...' })).toBeInTheDocument();
    expect(screen.queryByText(/Open Folder/)).toBeNull();
    await act(async () => release());
    expect(await screen.findByText(/Open Folder/)).toBeInTheDocument();
    expect(screen.queryByText('Recent workspaces')).toBeNull();
    expect(core.callsOf('get_application_settings')).toHaveLength(1);
  });

  it.each([
    ['a text', '/w/proj', []],
    ['an object', { path: '/w/proj' }, []],
    ['a list with null and entries without text paths', [null, { name: '/w/proj', path: '/w/proj' }, { name: 'x' }, { name: '/y', path: 7 }, '/z', []], ['proj']],
  ])('a stored "recent" value that is %s keeps only the well-formed entries and leaves the file as it is', async (_, stored, shown) => {
    core.seedStore('workspaces.json', 'recent', stored);
    render(<AppRoot />);
    await waitFor(() => expect(core.callsOf('plugin:store|get')).not.toHaveLength(0));
    await act(async () => {});
    expect(await screen.findByText(/Open Folder/)).toBeInTheDocument();
    if (shown.length === 0) expect(screen.queryByText('Recent workspaces')).toBeNull();
    else expect(screen.getAllByRole('button', { name: 'proj' }).map((b) => b.textContent)).toEqual(shown);
    expect(core.callsOf('plugin:store|set')).toHaveLength(0);
    expect(core.storeValue('workspaces.json', 'recent')).toEqual(stored);
  });

  it('opens a recent folder with only its root row open; rows sit on the file-row grid by depth', async () => {
    core.seedStore('workspaces.json', 'recent', [{ name: '/w/proj', path: '/w/proj' }, { name: '/x/proj', path: '/x/proj' }]);
    serveTrees();
    render(<AppRoot />);
    expect(await screen.findByText('Recent workspaces')).toBeInTheDocument();
    const entries = screen.getAllByRole('button', { name: 'proj' });
    expect(entries).toHaveLength(2);
    await userEvent.click(entries[0]);
    expect(await screen.findByText('src')).toBeInTheDocument();
    expect(core.callsOf('open_workspace').map((c) => c.args)).toEqual([{ dirPath: '/w/proj' }]);
    expect(screen.queryByText('a.ts')).toBeNull();
    expect(row('proj').style.getPropertyValue('--depth')).toBe('0');
    expect(row('README.md').style.getPropertyValue('--depth')).toBe('1');
    expect(row('README.md')).toHaveClass('file-row', 'text-sm', 'overflow-hidden');
    // A folder's name opens it and never ticks it; a file's name ticks it.
    await userEvent.click(screen.getByText('src'));
    expect(row('lib').style.getPropertyValue('--depth')).toBe('2');
    expect(box('src')).toHaveAttribute('aria-checked', 'false');
    await userEvent.click(screen.getByText('a.ts'));
    expect(box('a.ts')).toHaveAttribute('aria-checked', 'true');
    expect(box('src')).toHaveAttribute('aria-checked', 'mixed');
    expect(await within(row('a.ts')).findByText('16 tokens')).toBeInTheDocument();
    expect(totals()).toBe('1 files selected~0.02k tokens');
    expect(within(row('README.md')).queryByText(/tokens/)).toBeNull();
    expect(core.listenerCount('files-changed-event')).toBe(1);
  });

  it('a folder chosen from the recent list while a slow open is in flight is the one shown after it', async () => {
    core.seedStore('workspaces.json', 'recent', [{ name: '/w/other', path: '/w/other' }]);
    serveTrees();
    let release!: () => void;
    core.handle('open_workspace', ({ dirPath }) =>
      dirPath === '/w/proj' ? new Promise((r) => (release = () => r([proj]))) : [trees[String(dirPath)]],
    );
    core.handle('plugin:dialog|open', () => '/w/proj');
    render(<AppRoot />);
    await userEvent.click(await screen.findByRole('button', { name: /Open Folder/ }));
    await waitFor(() => expect(core.callsOf('open_workspace')).toHaveLength(1));
    await userEvent.click(screen.getByRole('button', { name: 'other' }));
    await act(async () => release());
    expect(await screen.findByText('o.txt')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'other' })).toBeInTheDocument();
    expect(screen.queryByText('README.md')).toBeNull();
    expect(core.callsOf('open_workspace').map((c) => c.args)).toEqual([{ dirPath: '/w/proj' }, { dirPath: '/w/other' }]);
    await waitFor(() =>
      expect(core.storeValue('workspaces.json', 'recent')).toEqual([
        { name: '/w/proj', path: '/w/proj' },
        { name: '/w/other', path: '/w/other' },
      ]),
    );
  });

  it('sends 60 uncounted files as 25, 25 and 10 in selection order, each after the previous reply', async () => {
    serveTrees();
    const replies: (() => void)[] = [];
    core.handle('calculate_tokens_for_files', ({ filePaths }) =>
      new Promise((resolve) => replies.push(() => resolve(Object.fromEntries((filePaths as string[]).map((p) => [p, 10]))))),
    );
    render(<AppRoot />);
    await pick('/w/many');
    await userEvent.click(box('many'));
    const order = flatTree('/w/many', 60).children!.map((n) => n.path);
    for (const [i, size] of [[0, 25], [1, 25], [2, 10]]) {
      await waitFor(() => expect(core.callsOf('calculate_tokens_for_files')).toHaveLength(i + 1));
      expect(core.callsOf('calculate_tokens_for_files')[i].args.filePaths).toEqual(order.slice(i * 25, i * 25 + size));
      expect(totals()).toContain('60 files selected~0.00k tokens');
      expect(screen.getAllByLabelText('Counting tokens').length).toBeGreaterThan(1);
      await act(async () => replies[i]());
    }
    await waitFor(() => expect(totals()).toBe('60 files selected~0.60k tokens'));
    expect(screen.queryAllByLabelText('Counting tokens')).toHaveLength(0);
    // Counted entries are never asked for again; unticking one changes the total at once.
    await userEvent.click(box('f00.txt'));
    expect(totals()).toBe('59 files selected~0.59k tokens');
    expect(core.callsOf('calculate_tokens_for_files')).toHaveLength(3);
  });

  it('a rejected batch leaves the rest loading and the total as it was; the next change sends them again', async () => {
    serveTrees();
    const uncaught = expectUncaught();
    core.handle('calculate_tokens_for_files', () => {
      throw 'Failed to read file: "/w/proj/README.md": No such file or directory (os error 2)';
    });
    render(<AppRoot />);
    await pick('/w/proj');
    await userEvent.click(screen.getByText('README.md'));
    await waitFor(() => expect(uncaught.failures).toHaveLength(1));
    expect(within(row('README.md')).getByLabelText('Counting tokens')).toBeInTheDocument();
    // The row's loader and the totals line's both spin and pulse: two animations on one element
    // would leave only the later one running, so the pulse sits on a wrapper.
    const loaders = screen.getAllByLabelText('Counting tokens');
    expect(loaders.length).toBeGreaterThan(1);
    for (const icon of loaders) {
      expect(icon).toHaveClass('animate-spin');
      expect(icon).not.toHaveClass('animate-pulse');
      expect(icon.parentElement).toHaveClass('animate-pulse');
    }
    expect(totals()).toBe('1 files selected~0.00k tokens');
    serveTrees();
    await userEvent.click(screen.getByText('src'));
    await userEvent.click(screen.getByText('a.ts'));
    await waitFor(() => expect(totals()).toBe('2 files selected~0.03k tokens'));
    expect(core.callsOf('calculate_tokens_for_files').at(-1)!.args.filePaths).toEqual(['/w/proj/README.md', '/w/proj/src/a.ts']);
    uncaught.restore();
  });

  it('"Quick Open" of the open folder keeps selection, open folders and total; another folder empties them', async () => {
    serveTrees();
    render(<AppRoot />);
    await pick('/w/proj');
    await userEvent.click(screen.getByText('src'));
    await userEvent.click(screen.getByText('a.ts'));
    await waitFor(() => expect(totals()).toBe('1 files selected~0.02k tokens'));
    await userEvent.click(screen.getByRole('button', { name: 'Quick Open' }));
    await waitFor(() => expect(core.callsOf('open_workspace')).toHaveLength(2));
    await waitFor(() => expect(totals()).toBe('1 files selected~0.02k tokens'));
    expect(box('a.ts')).toHaveAttribute('aria-checked', 'true');
    expect(core.callsOf('calculate_tokens_for_files')).toHaveLength(1);
    core.handle('plugin:dialog|open', () => '/w/other');
    await userEvent.click(screen.getByRole('button', { name: 'Quick Open' }));
    expect(await screen.findByText('o.txt')).toBeInTheDocument();
    expect(totals()).toBe('0 files selected~0.00k tokens');
    expect(core.storeValue('workspaces.json', 'recent')).toEqual([
      { name: '/w/other', path: '/w/other' },
      { name: '/w/proj', path: '/w/proj' },
    ]);
  });

  it('closing shows the welcome screen at once, sends close_workspace once and leaves no subscription', async () => {
    serveTrees();
    let answer!: () => void;
    core.handle('close_workspace', () => new Promise((r) => (answer = () => r(null))));
    render(<AppRoot />);
    await pick('/w/proj');
    await userEvent.click(screen.getByText('README.md'));
    await waitFor(() => expect(core.listenerCount('files-changed-event')).toBe(1));
    await userEvent.click(screen.getByRole('button', { name: 'Close directory' }));
    expect(screen.getByRole('button', { name: /Open Folder/ })).toBeInTheDocument();
    await act(async () => answer());
    await waitFor(() => expect(core.listenerCount('files-changed-event')).toBe(0));
    expect(core.callsOf('close_workspace')).toHaveLength(1);
    expect(console.log).toHaveBeenCalledWith('Workspace closed for: /w/proj');
    // The same folder opens afresh: nothing selected, only its root row open.
    await pick('/w/proj');
    expect(totals()).toBe('0 files selected~0.00k tokens');
    expect(screen.queryByText('a.ts')).toBeNull();
  });

  it('a refresh whose reload fails returns to the welcome screen; the same folder then opens with a new selection', async () => {
    serveTrees();
    render(<AppRoot />);
    await pick('/w/proj');
    await userEvent.click(screen.getByText('README.md'));
    await waitFor(() => expect(totals()).toBe('1 files selected~0.02k tokens'));
    // A refresh that succeeds keeps the file and its count and asks for nothing.
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(() => expect(core.callsOf('open_workspace')).toHaveLength(2));
    await waitFor(() => expect(totals()).toBe('1 files selected~0.02k tokens'));
    expect(core.callsOf('calculate_tokens_for_files')).toHaveLength(1);
    core.handle('open_workspace', ({ dirPath }) => {
      throw { code: 'file_tree_error', message: `Directory does not exist or is not a directory: "${dirPath}"` };
    });
    const uncaught = expectUncaught();
    await userEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByRole('button', { name: /Open Folder/ })).toBeInTheDocument();
    await waitFor(() => expect(uncaught.failures).toEqual([
      { code: 'file_tree_error', message: 'Directory does not exist or is not a directory: "/w/proj"' },
    ]));
    uncaught.restore();
    expect(console.error).toHaveBeenCalledWith(
      'Error loading file tree for /w/proj:',
      'Directory does not exist or is not a directory: "/w/proj"',
    );
    serveTrees();
    await pick('/w/proj');
    expect(totals()).toBe('0 files selected~0.00k tokens');
  });

  it('a failed open through the picker logs "Error opening directory:" and keeps the welcome screen', async () => {
    serveTrees();
    render(<AppRoot />);
    core.handle('plugin:dialog|open', () => '/w/gone');
    await userEvent.click(await screen.findByRole('button', { name: /Open Folder/ }));
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith('Error opening directory:', {
        code: 'file_tree_error',
        message: 'Directory does not exist or is not a directory: "/w/gone"',
      }),
    );
    expect(screen.getByRole('button', { name: /Open Folder/ })).toBeInTheDocument();
    expect(core.storeValue('workspaces.json', 'recent')).toBeUndefined();
    // A cancelled picker does nothing at all.
    core.handle('plugin:dialog|open', () => null);
    await userEvent.click(screen.getByRole('button', { name: /Open Folder/ }));
    expect(core.callsOf('open_workspace')).toHaveLength(1);
  });

  it('expands and collapses every folder from the toolbar', async () => {
    serveTrees();
    render(<AppRoot />);
    await pick('/w/proj');
    // The sidebar's button (the Selection Summary has one of its own).
    await userEvent.click(screen.getAllByRole('button', { name: 'Collapse All Folders' })[0]);
    expect(screen.queryByText('src')).toBeNull();
    const expand = screen.getByRole('button', { name: 'Expand All Folders' });
    expect(expand).toHaveAttribute('data-tooltip-id', 'expand-collapse');
    await userEvent.click(expand);
    for (const name of ['src', 'lib', 'b.ts', 'a.ts', 'README.md']) expect(screen.getByText(name)).toBeInTheDocument();
    expect(row('b.ts').style.getPropertyValue('--depth')).toBe('3');
  });

  it('"remove" events drop both selected files; "modify" only reloads and keeps the count', async () => {
    serveTrees();
    render(<AppRoot />);
    await pick('/w/proj');
    await userEvent.click(box('proj'));
    await waitFor(() => expect(totals()).toBe('3 files selected~0.05k tokens'));
    const counted = core.callsOf('calculate_tokens_for_files').length;
    await act(async () => core.emit('files-changed-event', [{ path: '/w/proj/README.md', kind: 'modify' }, { path: '/w/proj/nope', kind: 'remove' }]));
    await waitFor(() => expect(core.callsOf('open_workspace')).toHaveLength(2));
    await waitFor(() => expect(core.listenerCount('files-changed-event')).toBe(1));
    expect(totals()).toBe('3 files selected~0.05k tokens');
    await act(async () =>
      core.emit('files-changed-event', [{ path: '/w/proj/README.md', kind: 'remove' }, { path: '/w/proj/src/a.ts', kind: 'remove' }]),
    );
    await waitFor(() => expect(totals()).toBe('1 files selected~0.02k tokens'));
    expect(core.callsOf('calculate_tokens_for_files')).toHaveLength(counted);
  });
});

describe('AppRoot right column', () => {
  it('sorts with header pseudo-entries that nothing counts or sends, and deselects a folder from its header', async () => {
    serveTrees();
    render(<AppRoot />);
    await pick('/w/proj');
    await userEvent.click(box('proj'));
    await waitFor(() => expect(totals()).toBe('3 files selected~0.05k tokens'));
    await userEvent.click(screen.getByRole('button', { name: 'Sort by tokens' }));
    await userEvent.click(screen.getByRole('button', { name: 'Sort by tokens' }));
    expect(totals()).toBe('3 files selected~0.05k tokens');
    const sent = core.callsOf('calculate_tokens_for_files').flatMap((c) => c.args.filePaths as string[]);
    expect(sent.sort()).toEqual(['/w/proj/README.md', '/w/proj/src/a.ts', '/w/proj/src/lib/b.ts']);

    // The header "src" takes src/lib as well; the root's file stays.
    await userEvent.click(screen.getByRole('button', { name: 'Deselect src' }));
    expect(totals()).toBe('1 files selected~0.02k tokens');
    expect(screen.queryByRole('button', { name: 'Deselect a.ts' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Deselect README.md' })).toBeInTheDocument();
    expect(box('src')).toHaveAttribute('aria-checked', 'false');
  });
});
