// The export behind the top bar's button: sends the selected files to the core, which puts
// the export text on the clipboard, and shows the copy's progress.
import { useCallback, useState } from 'react';
import { copyFilesWithTreeToClipboard } from '../core/commands';
import type { ApplicationSettings, SelectionEntry } from '../types';

export type ExportStatus = 'idle' | 'copying' | 'success';

export interface ClipboardExportModel {
  status: ExportStatus;
  // Exports with the given tree option, by default the settings' own.
  copyExportToClipboard(treeOption?: string): Promise<void>;
}

// How long the "success" mark stays before the status returns to "idle".
export const SUCCESS_MS = 1000;

export function useClipboardExportModel({
  selectedFiles,
  workspacePath,
  settings,
}: {
  selectedFiles: SelectionEntry[];
  workspacePath: string;
  settings: ApplicationSettings | null;
}): ClipboardExportModel {
  const [status, setStatus] = useState<ExportStatus>('idle');
  const savedOption = settings?.treeOption;

  const copyExportToClipboard = useCallback(
    async (treeOption: string | undefined = savedOption) => {
      setStatus('copying');
      // Folder-group headers of the summary's sort stand in the selection too; only files go.
      const paths = selectedFiles.filter((entry) => !entry.is_directory).map((entry) => entry.path);
      try {
        if (paths.length === 0) throw new Error('no file selected');
        await copyFilesWithTreeToClipboard(workspacePath, paths, treeOption ?? 'include');
      } catch {
        // A failed export shows nothing and logs nothing: the mark returns to the copy icon.
        setStatus('idle');
        return;
      }
      setStatus('success');
      // Each success has its own timer; none is cancelled, so an earlier one may end a later
      // export's "copying" early.
      setTimeout(() => setStatus('idle'), SUCCESS_MS);
    },
    [selectedFiles, workspacePath, savedOption],
  );

  return { status, copyExportToClipboard };
}
