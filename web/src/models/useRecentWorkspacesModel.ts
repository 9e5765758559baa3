// The recent workspaces, newest first, at most five, kept under "recent" in "workspaces.json".
import { useCallback, useEffect, useRef, useState } from 'react';
import { readRecentWorkspaces, writeRecentWorkspaces } from '../core/plugins';
import type { RecentWorkspace } from '../types';

export interface RecentWorkspacesModel {
  recentWorkspaces: RecentWorkspace[];
  addToRecentWorkspaces: (path: string) => void;
}

const MAX_RECENT = 5;

export function useRecentWorkspacesModel(): RecentWorkspacesModel {
  const [recentWorkspaces, setRecentWorkspaces] = useState<RecentWorkspace[]>([]);
  const listRef = useRef<RecentWorkspace[]>([]);
  const readOnce = useRef(false);

  useEffect(() => {
    if (readOnce.current) return;
    readOnce.current = true;
    (async () => {
      try {
        const stored = await readRecentWorkspaces();
        if (stored !== undefined && stored !== null) {
          listRef.current = stored;
          setRecentWorkspaces(stored);
        }
      } catch (failure) {
        console.error('Error loading recent workspaces:', failure);
        try {
          await writeRecentWorkspaces([]);
        } catch (failure2) {
          console.error('Failed to create new store:', failure2);
        }
      }
    })();
  }, []);

  const addToRecentWorkspaces = useCallback((path: string) => {
    const current = listRef.current;
    if (current.some((w) => w.path === path)) return;
    const next = [{ name: path, path }, ...current].slice(0, MAX_RECENT);
    listRef.current = next;
    setRecentWorkspaces(next);
    writeRecentWorkspaces(next).catch((failure: unknown) => console.error('Failed to save recent workspaces:', failure));
  }, []);

  return { recentWorkspaces, addToRecentWorkspaces };
}
