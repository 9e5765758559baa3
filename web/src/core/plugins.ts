// The shell's plug-ins as the page uses them: the recent-workspaces store, the folder
// picker, the change event, dialogs, the application version, the updater and restart.
import { invoke, listen, Store, type UnlistenFn } from './ipc';
import type { FileChangeEvent, RecentWorkspace } from '../types';

let workspacesStore: Promise<Store> | null = null;

// "workspaces.json", opened on first use and kept for the life of the page.
export function getWorkspacesStore(): Promise<Store> {
  if (!workspacesStore) {
    workspacesStore = Store.load('workspaces.json');
    workspacesStore.catch(() => (workspacesStore = null));
  }
  return workspacesStore;
}

export async function readRecentWorkspaces(): Promise<RecentWorkspace[] | undefined> {
  return (await getWorkspacesStore()).get<RecentWorkspace[]>('recent');
}

export async function writeRecentWorkspaces(list: RecentWorkspace[]): Promise<void> {
  await (await getWorkspacesStore()).set('recent', list);
}

// The native folder picker; the chosen folder's path, or null when the user cancels.
export async function pickDirectory(): Promise<string | null> {
  const chosen = await invoke<string | string[] | null>('plugin:dialog|open', { directory: true, multiple: false });
  return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
}

export function listenFilesChanged(handler: (events: FileChangeEvent[]) => void): Promise<UnlistenFn> {
  return listen<FileChangeEvent[]>('files-changed-event', (event) => handler(event.payload));
}

// A native yes/no question: true for the affirmative answer.
export function confirm(message: string, options: { title?: string } = {}): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|confirm', { message, ...options });
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart');
}
