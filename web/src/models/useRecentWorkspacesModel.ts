// The recent workspaces, newest first, at most five, kept under "recent" in "workspaces.json".
import { useCallback, useEffect, useRef, useState } from 'react';
import { readRecentWorkspaces, writeRecentWorkspaces } from '../core/plugins';
import type { RecentWorkspace } from '../types';

export interface RecentWorkspacesModel {
  recentWorkspaces: RecentWorkspace[];
  addToRecentWorkspaces: (path: string) => void;
}

const MAX_RECENT = 5;

// The file is anyone's to edit: keep only the entries with a text name and path (no more than
// the list holds), so nothing it holds can break the screen. The file itself is left as it is.
function wellFormed(stored: unknown): RecentWorkspace[] {
  if (!Array.isArray(stored)) return [];
  const kept: RecentWorkspace[] = [];
  for (const item of stored as unknown[]) {
    if (typeof item !== 'object' || item === null) continue;
    const { name, path } = item as { name?: unknown; path?: unknown };
    if (typeof name === 'string' && typeof path === 'string') kept.push({ name, path });
  }
  return kept;
}

export function useRecentWorkspacesModel(): RecentWorkspacesModel {
  const [recentWorkspaces, setRecentWorkspaces] = useState<RecentWorkspace[]>([]);
  const listRef = useRef<RecentWorkspace[]>([]);
  const readOnce = useRef(false);

  useEffect(() => {
    if (readOnce.current) return;
    readOnce.current = true;
    (async () => {
      try {
        const stored = wellFormed(await readRecentWorkspaces());
        listRef.current = stored;
        setRecentWorkspaces(stored);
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
