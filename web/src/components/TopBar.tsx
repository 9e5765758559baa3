// The bar above the right panel while a workspace is open: the export button at the left,
// the workspace's name with its close button in the middle, "Quick Open" and "Settings" at
// the right.
import { Copy, FolderOpen, Settings, X } from 'lucide-react';
import { useClipboardExportModel } from '../models/useClipboardExportModel';
import { pathBaseName } from '../logic/format';
import type { ApplicationSettings, SelectionEntry } from '../types';

export interface TopBarProps {
  selectedFiles: SelectionEntry[];
  workspacePath: string;
  handleClose: () => void;
  onSettingsClick: () => void;
  onQuickOpenClick: () => void;
  settings: ApplicationSettings | null;
}

export function TopBar({
  selectedFiles,
  workspacePath,
  handleClose,
  onSettingsClick,
  onQuickOpenClick,
  settings,
}: TopBarProps) {
  const { status, copyExportToClipboard } = useClipboardExportModel({ selectedFiles, workspacePath, settings });
  const disabled = selectedFiles.length === 0 || status === 'copying';

  return (
    <div className="relative flex shrink-0 items-center justify-between border-b border-gray-700 bg-gray-800 text-xs text-gray-400">
      <button
        type="button"
        className="flex items-center gap-2 self-stretch border-r border-gray-700 px-3 py-2 enabled:hover:bg-gray-700 disabled:cursor-not-allowed disabled:opacity-50"
        disabled={disabled}
        title={disabled ? 'No files selected' : 'Copy ⌘/Ctrl+C'}
        onClick={() => void copyExportToClipboard()}
      >
        {status === 'copying' ? (
          <span
            data-testid="export-spinner"
            className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-blue-400 border-t-transparent"
          />
        ) : status === 'success' ? (
          <span className="inline-flex h-4 w-4 items-center justify-center text-sm leading-none text-green-400">✓</span>
        ) : (
          <Copy size={16} className="text-blue-400" data-testid="export-copy-icon" />
        )}
        <span>Export Selection to Clipboard</span>
      </button>

      {/* Centred on the bar itself; narrow enough to stay clear of the side groups (about
          14rem at the left, 11rem at the right), a long name is cut with an ellipsis. */}
      <div className="pointer-events-none absolute inset-y-0 left-1/2 flex max-w-[calc(100%-29rem)] -translate-x-1/2 items-center gap-2">
        <span className="min-w-0 truncate text-sm text-gray-200">
          {pathBaseName(workspacePath)}
        </span>
        <button
          type="button"
          className="pointer-events-auto shrink-0 rounded-full p-1 text-gray-400 hover:bg-gray-700 hover:text-gray-200"
          title="Close directory"
          aria-label="Close directory"
          onClick={handleClose}
        >
          <X size={12} />
        </button>
      </div>

      <div className="flex self-stretch">
        <button
          type="button"
          className="flex flex-col items-center justify-center gap-0.5 border-r border-gray-700 px-3 py-1 hover:bg-gray-700"
          onClick={onQuickOpenClick}
        >
          <FolderOpen size={16} />
          <span>Quick Open</span>
        </button>
        <button
          type="button"
          className="flex flex-col items-center justify-center gap-0.5 border-r border-gray-700 px-3 py-1 hover:bg-gray-700"
          onClick={onSettingsClick}
        >
          <Settings size={16} />
          <span>Settings</span>
        </button>
      </div>
    </div>
  );
}
