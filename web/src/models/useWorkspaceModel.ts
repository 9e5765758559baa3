// The open workspace: its path, the user's selection and open folders, and its tree model.
import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import type { FileChangeEvent, SelectionEntry } from '../types';
import { useFileTreeModel, type FileTreeModel } from './useFileTreeModel';

export type WorkspaceStatus = 'not-loaded' | 'loaded';

export interface WorkspaceModel {
  loadWorkspace: (path: string) => Promise<void>;
  status: WorkspaceStatus;
  error: string | null;
  fileTree: FileTreeModel;
  selectedFiles: SelectionEntry[];
  expandedFolders: Set<string>;
  setSelectedFiles: Dispatch<SetStateAction<SelectionEntry[]>>;
  setExpandedFolders: (folders: Set<string>) => void;
  workspacePath: string;
  close: () => void;
}

function messageOf(failure: unknown): string {
  if (typeof failure === 'object' && failure !== null && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

export function useWorkspaceModel(onLoaded: (path: string) => void): WorkspaceModel {
  const [workspacePath, setWorkspacePath] = useState('');
  const [status, setStatus] = useState<WorkspaceStatus>('not-loaded');
  const [error, setError] = useState<string | null>(null);
  const [selectedFiles, setSelectedFiles] = useState<SelectionEntry[]>([]);
  const [expandedFolders, setExpandedFolders] = useState<Set<string>>(() => new Set());
  // The path as of now: a load compares with the path held when it started.
  const pathRef = useRef('');
  const onLoadedRef = useRef(onLoaded);
  onLoadedRef.current = onLoaded;

  // Files reported removed leave the selection in one update; other kinds keep it.
  const onFilesChanged = useCallback((events: FileChangeEvent[]) => {
    const removed = new Set<string>();
    for (const e of events) if (e.kind === 'remove') removed.add(e.path);
    if (removed.size === 0) return;
    setSelectedFiles((current) => {
      const next = current.filter((entry) => !removed.has(entry.path));
      return next.length === current.length ? current : next;
    });
  }, []);

  const fileTree = useFileTreeModel(onFilesChanged);
  const { loadFileTree, whenSettled } = fileTree;
  // Counts the requests and closes: a request dropped for a load in flight goes ahead after it
  // only if it is still the latest.
  const requestsRef = useRef(0);

  const loadWorkspace = useCallback(
    async (path: string): Promise<void> => {
      const request = ++requestsRef.current;
      const before = pathRef.current;
      let loaded: boolean;
      try {
        loaded = await loadFileTree(path);
      } catch (failure) {
        setError(messageOf(failure));
        setStatus('not-loaded');
        pathRef.current = '';
        setWorkspacePath('');
        throw failure;
      }
      // Dropped because another load was in flight: that load runs to its end as usual (so the
      // path held and the tree on screen keep naming the same folder), then this folder loads,
      // unless a later request or a close came meanwhile.
      if (!loaded) {
        await whenSettled();
        if (requestsRef.current !== request) return;
        return loadWorkspace(path);
      }
      onLoadedRef.current(path);
      pathRef.current = path;
      setWorkspacePath(path);
      setStatus('loaded');
      if (path !== before) {
        setSelectedFiles([]);
        setExpandedFolders(new Set([path]));
      }
    },
    [loadFileTree, whenSettled],
  );

  const { close: closeTree } = fileTree;
  const close = useCallback(() => {
    requestsRef.current++;
    setSelectedFiles([]);
    setExpandedFolders(new Set());
    pathRef.current = '';
    setWorkspacePath('');
    setStatus('not-loaded');
    setError(null);
    void closeTree();
  }, [closeTree]);

  return {
    loadWorkspace,
    status,
    error,
    fileTree,
    selectedFiles,
    expandedFolders,
    setSelectedFiles,
    setExpandedFolders,
    workspacePath,
    close,
  };
}
