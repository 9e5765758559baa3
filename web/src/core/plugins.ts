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

// A newer release, as the updater's check answers it.
export interface Update {
  version: string;
  // The release notes: the manifest's "notes", possibly empty or missing.
  body?: string | null;
  // Downloads the package, verifies its signature against the packaged key and installs
  // it; resolves once the new executable is in place.
  downloadAndInstall(): Promise<void>;
}

// What "plugin:updater|check" answers for a newer release. `rid` names this update in the
// download and installation calls.
interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

// Asks the updater for a newer release: the update, or null when none is published.
export async function checkForUpdate(): Promise<Update | null> {
  const found = await invoke<UpdateMetadata | null>('plugin:updater|check', {});
  if (!found) return null;
  return {
    version: found.version,
    body: found.body,
    downloadAndInstall: async () => {
      await invoke('plugin:updater|download_and_install', { rid: found.rid });
    },
  };
}
