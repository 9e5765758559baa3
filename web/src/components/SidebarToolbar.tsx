// The line above the tree: the totals, refresh, and expand or collapse every folder.
import { ChevronsDownUp, ChevronsUpDown, RefreshCcw } from 'lucide-react';
import { Tooltip } from 'react-tooltip';
import { collectFolderPaths } from '../logic/tree';
import type { FileTreeNode, SelectionEntry } from '../types';
import { SelectionTotals } from './SelectionTotals';

export interface SidebarToolbarProps {
  totalTokens: number;
  numExpandedFolders: number;
  setExpandedFolders: (folders: Set<string>) => void;
  fileTree: FileTreeNode[];
  onRefresh: () => void;
  selectedFiles: SelectionEntry[];
}

// The one tooltip element that every button naming "expand-collapse" shows its text through.
export const EXPAND_COLLAPSE_TOOLTIP = 'expand-collapse';

export function SidebarToolbar({
  totalTokens,
  numExpandedFolders,
  setExpandedFolders,
  fileTree,
  onRefresh,
  selectedFiles,
}: SidebarToolbarProps) {
  const collapsed = numExpandedFolders === 0;
  const label = collapsed ? 'Expand All Folders' : 'Collapse All Folders';
  return (
    <div className="flex items-center justify-between gap-2 py-2 pr-2">
      <div className="min-w-0 pl-4">
        <SelectionTotals selectedFiles={selectedFiles} totalTokens={totalTokens} />
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <button
          type="button"
          onClick={() => onRefresh()}
          aria-label="Refresh"
          className="p-1 rounded bg-gray-700 hover:bg-gray-600 text-gray-400 hover:text-white"
        >
          <RefreshCcw size={14} />
        </button>
        <button
          type="button"
          onClick={() => setExpandedFolders(collapsed ? new Set(collectFolderPaths(fileTree)) : new Set())}
          aria-label={label}
          data-tooltip-id={EXPAND_COLLAPSE_TOOLTIP}
          data-tooltip-content={label}
          className="p-1 rounded bg-gray-700 hover:bg-gray-600 text-gray-400 hover:text-white"
        >
          {collapsed ? <ChevronsUpDown size={14} /> : <ChevronsDownUp size={14} />}
        </button>
      </div>
      <Tooltip id={EXPAND_COLLAPSE_TOOLTIP} delayShow={500} disableStyleInjection />
    </div>
  );
}
