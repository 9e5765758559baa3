// The tree of the open folder: loads it with `open_workspace`, closes it, and follows the
// folder's changes on disk through one subscription to "files-changed-event".
import { useCallback, useEffect, useRef, useState } from 'react';
import { closeWorkspace, openWorkspace } from '../core/commands';
import { listenFilesChanged } from '../core/plugins';
import type { FileChangeEvent, FileTreeNode } from '../types';

export type FileTreeStatus = 'idle' | 'loading' | 'loaded' | 'error';

export interface FileTreeModel {
  data: FileTreeNode[];
  currentDirPath: string | null;
  status: FileTreeStatus;
  error: string | null;
  // Resolves true when the tree of `path` was loaded, false when the call was dropped
  // because another load was in flight; rejects with the UiError of a failed load.
  loadFileTree: (path: string) => Promise<boolean>;
  // Resolves once the load in flight (if any) has ended, loaded or failed.
  whenSettled: () => Promise<void>;
  close: () => Promise<void>;
}

const noop = () => {};

export function useFileTreeModel(onFilesChanged: (events: FileChangeEvent[]) => void): FileTreeModel {
  const [data, setData] = useState<FileTreeNode[]>([]);
  const [currentDirPath, setCurrentDirPath] = useState<string | null>(null);
  const [status, setStatus] = useState<FileTreeStatus>('idle');
  const [error, setError] = useState<string | null>(null);
  // The status as of now, for the one-load-at-a-time rule (state lags one render behind).
  const statusRef = useRef<FileTreeStatus>('idle');
  const currentRef = useRef<string | null>(null);
  const inFlightRef = useRef<Promise<unknown> | null>(null);
  const onFilesChangedRef = useRef(onFilesChanged);
  onFilesChangedRef.current = onFilesChanged;

  const changeStatus = useCallback((next: FileTreeStatus) => {
    statusRef.current = next;
    setStatus(next);
  }, []);
  const changeCurrent = useCallback((next: string | null) => {
    currentRef.current = next;
    setCurrentDirPath(next);
  }, []);

  const loadFileTree = useCallback(
    async (path: string): Promise<boolean> => {
      if (statusRef.current === 'loading') return false;
      changeStatus('loading');
      setError(null);
      const request = openWorkspace(path);
      inFlightRef.current = request;
      let result: Awaited<typeof request>;
      try {
        result = await request;
      } finally {
        if (inFlightRef.current === request) inFlightRef.current = null;
      }
      console.log('openworkspace', result.tree, result.error);
      if (result.error) {
        setError(result.error.message);
        changeStatus('error');
        changeCurrent(null);
        console.error('Error loading file tree for ' + path + ':', result.error.message);
        throw result.error;
      }
      setData(result.tree);
      changeCurrent(path);
      changeStatus('loaded');
      console.log('File tree loaded for: ' + path);
      return true;
    },
    [changeStatus, changeCurrent],
  );

  const whenSettled = useCallback(async () => {
    const request = inFlightRef.current;
    if (request) await request.then(noop, noop);
  }, []);

  const close = useCallback(async () => {
    const folder = currentRef.current;
    if (folder !== null) {
      try {
        await closeWorkspace();
        console.log('Workspace closed for: ' + folder);
      } catch (failure) {
        console.error('Error closing workspace:', failure);
      }
    }
    setData([]);
    changeCurrent(null);
    changeStatus('idle');
    setError(null);
  }, [changeStatus, changeCurrent]);

  // Exactly one subscription while a tree is loaded: every change of status or folder ends
  // the one held and, when loaded, makes a new one.
  useEffect(() => {
    if (status !== 'loaded' || currentDirPath === null) return;
    const folder = currentDirPath;
    let ended = false;
    let unlisten: (() => void) | null = null;
    console.log('Setting up listener for files-changed-event in ' + folder);
    listenFilesChanged((events) => {
      if (ended) return;
      console.log('Files changed event received:', events);
      console.log('Reloading file tree due to change detection...');
      // A failed reload leaves the old tree on screen with status "error"; it is not caught.
      void loadFileTree(folder);
      onFilesChangedRef.current(events);
    }).then(
      (fn) => {
        // A grant that arrives after the end is ended at once.
        if (ended) {
          console.log('Cleaning up listener for files-changed-event in ' + folder);
          fn();
        } else unlisten = fn;
      },
      (failure: unknown) => {
        if (ended) return;
        console.error('Failed to set up file change listener:', failure);
        setError('Failed to listen for file changes.');
        changeStatus('error');
      },
    );
    return () => {
      ended = true;
      // Only a subscription held is cleaned up here; one still pending is ended on its grant,
      // and a refused one never existed.
      if (unlisten) {
        console.log('Cleaning up listener for files-changed-event in ' + folder);
        unlisten();
      }
    };
  }, [status, currentDirPath, loadFileTree, changeStatus]);

  return { data, currentDirPath, status, error, loadFileTree, whenSettled, close };
}
