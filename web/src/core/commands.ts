// The six commands of the core that the page sends, one typed wrapper each.
import { invoke } from './ipc';
import { normalizeError } from '../logic/format';
import type { ApplicationSettings, FileTreeNode, UiError } from '../types';

export function calculateTokensForFiles(filePaths: string[]): Promise<Record<string, number>> {
  return invoke<Record<string, number>>('calculate_tokens_for_files', { filePaths });
}

export async function openWorkspace(
  dirPath: string,
): Promise<{ tree: FileTreeNode[]; error: null } | { tree: null; error: UiError }> {
  try {
    return { tree: await invoke<FileTreeNode[]>('open_workspace', { dirPath }), error: null };
  } catch (error) {
    return { tree: null, error: normalizeError(error) };
  }
}

export async function closeWorkspace(): Promise<void> {
  await invoke('close_workspace');
}

export function copyFilesWithTreeToClipboard(
  dirPath: string,
  selectedFilePaths: string[],
  treeOption: string,
): Promise<unknown> {
  return invoke('copy_files_with_tree_to_clipboard', { dirPath, selectedFilePaths, treeOption });
}

export async function getApplicationSettings(): Promise<
  { settings: ApplicationSettings; error: null } | { settings: null; error: UiError }
> {
  try {
    return { settings: await invoke<ApplicationSettings>('get_application_settings'), error: null };
  } catch (error) {
    return { settings: null, error: normalizeError(error) };
  }
}

export async function updateApplicationSettings(settings: ApplicationSettings): Promise<{ error: UiError | null }> {
  try {
    await invoke('update_application_settings', { settings });
    return { error: null };
  } catch (error) {
    return { error: normalizeError(error) };
  }
}
