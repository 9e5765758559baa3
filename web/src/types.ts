// Records the page shares with the core and between its models and components.

// One file or folder of a workspace tree, as `open_workspace` sends it.
export interface FileTreeNode {
  name: string;
  path: string;
  children: FileTreeNode[] | null;
  is_directory: boolean;
  token_count?: number | null;
  last_modified?: number | null;
}

// A selected file: a copy of its tree node with its count (absent until counted) and whether
// the count is still being asked for. Folder-group headers of the Selection Summary's sort
// also stand in the selection; they have `is_directory` true and every rule that counts,
// sends or exports files skips them.
export interface SelectionEntry extends FileTreeNode {
  tokenCount?: number;
  isLoading?: boolean;
  dirPercentage?: number;
}

export interface UiError {
  code: string;
  message: string;
}

export interface RecentWorkspace {
  name: string;
  path: string;
}

export interface ApplicationSettings {
  schemaVersion: number;
  appVersion: string;
  treeOption: string;
}

export type TreeOption = 'include' | 'include-only-selected' | 'do-not-include';

// One debounced change on disk.
export interface FileChangeEvent {
  path: string;
  kind: 'create' | 'modify' | 'remove' | 'other';
}
