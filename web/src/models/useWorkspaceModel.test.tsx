import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import { makeTree } from '../test/trees';
import type { FileTreeNode, SelectionEntry } from '../types';
import { useRecentWorkspacesModel } from './useRecentWorkspacesModel';
import { useWorkspaceModel } from './useWorkspaceModel';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const trees: Record<string, FileTreeNode> = {
  '/w/a': makeTree('/w/a', { 'x.txt': null }),
  '/w/b': makeTree('/w/b', { 'y.txt': null }),
};
const served = (dirPath: unknown) => [trees[String(dirPath)]];

function workspace() {
  const onLoaded = vi.fn();
  const hook = renderHook(() => useWorkspaceModel(onLoaded));
  return { onLoaded, hook, model: () => hook.result.current };
}
const entry = (path: string): SelectionEntry => ({ ...trees['/w/a'].children![0], path, tokenCount: 5, isLoading: false });

describe('WorkspaceModel', () => {
  it('keeps selection and open folders when the same folder opens again; another folder opens only its root', async () => {
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    const { model, onLoaded } = workspace();
    await act(() => model().loadWorkspace('/w/a'));
    expect(model().expandedFolders).toEqual(new Set(['/w/a']));
    const picked = [entry('/w/a/x.txt')];
    act(() => {
      model().setSelectedFiles(picked);
      model().setExpandedFolders(new Set(['/w/a', '/w/a/sub']));
    });
    await act(() => model().loadWorkspace('/w/a'));
    expect(model().selectedFiles).toBe(picked);
    expect(model().expandedFolders).toEqual(new Set(['/w/a', '/w/a/sub']));
    await act(() => model().loadWorkspace('/w/b'));
    expect(model().selectedFiles).toEqual([]);
    expect(model().expandedFolders).toEqual(new Set(['/w/b']));
    expect(model().workspacePath).toBe('/w/b');
    expect(onLoaded.mock.calls).toEqual([['/w/a'], ['/w/a'], ['/w/b']]);
  });

  it('a failed open goes back to "not-loaded" with the message and keeps selection and tree', async () => {
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    const { model } = workspace();
    await act(() => model().loadWorkspace('/w/a'));
    act(() => model().setSelectedFiles([entry('/w/a/x.txt')]));
    core.handle('open_workspace', () => {
      throw { code: 'watcher_error', message: 'Failed to watch: "/w/b"' };
    });
    await act(() => expect(model().loadWorkspace('/w/b')).rejects.toEqual({ code: 'watcher_error', message: 'Failed to watch: "/w/b"' }));
    expect(model()).toMatchObject({ status: 'not-loaded', workspacePath: '', error: 'Failed to watch: "/w/b"' });
    expect(model().selectedFiles).toHaveLength(1);
    expect(model().fileTree.data).toEqual([trees['/w/a']]);
    expect(model().fileTree).toMatchObject({ status: 'error', currentDirPath: null });
    expect(core.callsOf('close_workspace')).toHaveLength(0);
  });

  // A second folder opened while the first still loads is dropped: once both have settled,
  // the path held and the tree on screen name the same folder.
  it('folders asked for during a reload on change load after it, the latest one only; path and tree agree', async () => {
    const { model, onLoaded } = workspace();
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    await act(() => model().loadWorkspace('/w/a'));
    await waitFor(() => expect(core.listenerCount('files-changed-event')).toBe(1));
    let release!: () => void;
    core.handle('open_workspace', ({ dirPath }) => new Promise((r) => (release = () => r(served(dirPath)))));
    await act(async () => core.emit('files-changed-event', [{ path: '/w/a/x.txt', kind: 'modify' }]));
    expect(model().fileTree.status).toBe('loading');
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    let asked!: Promise<void>[];
    act(() => {
      asked = [model().loadWorkspace('/w/b'), model().loadWorkspace('/w/c'), model().loadWorkspace('/w/b')];
    });
    expect(core.callsOf('open_workspace')).toHaveLength(2);
    expect(model().workspacePath).toBe('/w/a');
    await act(async () => {
      release();
      await Promise.all(asked);
    });
    expect(core.callsOf('open_workspace').map((c) => c.args)).toEqual([{ dirPath: '/w/a' }, { dirPath: '/w/a' }, { dirPath: '/w/b' }]);
    expect(model()).toMatchObject({ status: 'loaded', workspacePath: '/w/b' });
    expect(model().fileTree.currentDirPath).toBe('/w/b');
    expect(model().fileTree.data).toEqual([trees['/w/b']]);
    expect(onLoaded.mock.calls).toEqual([['/w/a'], ['/w/b']]);
  });

  it('a close while a folder waits for the load in flight keeps it closed', async () => {
    let release!: () => void;
    core.handle('open_workspace', ({ dirPath }) =>
      dirPath === '/w/a' ? new Promise((r) => (release = () => r(served(dirPath)))) : served(dirPath),
    );
    const { model } = workspace();
    let asked!: Promise<void>[];
    act(() => {
      asked = [model().loadWorkspace('/w/a'), model().loadWorkspace('/w/b')];
    });
    act(() => model().close());
    await act(async () => {
      release();
      await Promise.all(asked);
    });
    expect(core.callsOf('open_workspace')).toHaveLength(1);
  });

  it('close empties at once, sends close_workspace once and leaves no subscription', async () => {
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    const { model } = workspace();
    await act(() => model().loadWorkspace('/w/a'));
    await waitFor(() => expect(core.listenerCount('files-changed-event')).toBe(1));
    act(() => model().setSelectedFiles([entry('/w/a/x.txt')]));
    act(() => model().close());
    expect(model()).toMatchObject({ status: 'not-loaded', workspacePath: '', selectedFiles: [], error: null });
    expect(model().expandedFolders.size).toBe(0);
    await waitFor(() => expect(model().fileTree.status).toBe('idle'));
    expect(model().fileTree).toMatchObject({ data: [], currentDirPath: null, error: null });
    expect(core.callsOf('close_workspace')).toHaveLength(1);
    expect(core.listenerCount('files-changed-event')).toBe(0);
    expect(console.log).toHaveBeenCalledWith('Workspace closed for: /w/a');
    expect(console.log).toHaveBeenCalledWith('Cleaning up listener for files-changed-event in /w/a');
  });

  it('a subscription granted after its end is ended at once, and its events are ignored', async () => {
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    let grant!: () => void;
    core.handle('plugin:event|listen', () => new Promise<null>((r) => (grant = () => r(null))));
    const { model } = workspace();
    await act(() => model().loadWorkspace('/w/a'));
    await act(async () => model().close());
    await act(async () => grant());
    expect(core.listenerCount('files-changed-event')).toBe(0);
    expect(core.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('a refused subscription is logged and sets the tree model\'s error; the tree stays', async () => {
    core.handle('open_workspace', ({ dirPath }) => served(dirPath));
    core.handle('plugin:event|listen', () => {
      throw 'event.listen not allowed';
    });
    const { model } = workspace();
    await act(() => model().loadWorkspace('/w/a'));
    await waitFor(() => expect(model().fileTree.status).toBe('error'));
    expect(model().fileTree.error).toBe('Failed to listen for file changes.');
    expect(model().fileTree.data).toEqual([trees['/w/a']]);
    expect(console.error).toHaveBeenCalledWith('Failed to set up file change listener:', 'event.listen not allowed');
    // The refusal ended the effect (status "error"), but no subscription was ever held.
    expect(console.log).not.toHaveBeenCalledWith(expect.stringContaining('Cleaning up listener'));
  });
});

describe('RecentWorkspacesModel', () => {
  const recent = (...paths: string[]) => paths.map((path) => ({ name: path, path }));

  it('puts a new folder first, keeps a known one in place, and holds at most five', async () => {
    core.seedStore('workspaces.json', 'recent', recent('/5', '/4', '/3', '/2', '/1'));
    const { result } = renderHook(() => useRecentWorkspacesModel());
    await waitFor(() => expect(result.current.recentWorkspaces).toHaveLength(5));
    act(() => result.current.addToRecentWorkspaces('/3'));
    expect(result.current.recentWorkspaces).toEqual(recent('/5', '/4', '/3', '/2', '/1'));
    act(() => result.current.addToRecentWorkspaces('/6'));
    expect(result.current.recentWorkspaces).toEqual(recent('/6', '/5', '/4', '/3', '/2'));
    await waitFor(() => expect(core.storeValue('workspaces.json', 'recent')).toEqual(recent('/6', '/5', '/4', '/3', '/2')));
    expect(core.callsOf('plugin:store|save')).toHaveLength(0);
  });

  it('a failed read logs and writes an empty list; a failed write keeps the list on screen', async () => {
    core.handle('plugin:store|get', () => {
      throw 'store get failed';
    });
    const { result } = renderHook(() => useRecentWorkspacesModel());
    await waitFor(() => expect(core.storeValue('workspaces.json', 'recent')).toEqual([]));
    expect(console.error).toHaveBeenCalledWith('Error loading recent workspaces:', 'store get failed');
    core.handle('plugin:store|set', () => {
      throw 'store set failed';
    });
    act(() => result.current.addToRecentWorkspaces('/w/a'));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to save recent workspaces:', 'store set failed'));
    expect(result.current.recentWorkspaces).toEqual(recent('/w/a'));
  });
});
