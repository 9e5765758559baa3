// The totals line: how many files are selected, their token total, and a loader while any
// count is still being asked for.
import { Loader2 } from 'lucide-react';
import { formatTokenCount } from '../logic/format';
import type { SelectionEntry } from '../types';

export interface SelectionTotalsProps {
  selectedFiles: SelectionEntry[];
  totalTokens: number;
}

export function SelectionTotals({ selectedFiles, totalTokens }: SelectionTotalsProps) {
  let files = 0;
  let loading = false;
  for (const entry of selectedFiles) {
    if (entry.is_directory) continue;
    files++;
    if (entry.isLoading) loading = true;
  }
  return (
    <div className="flex items-center justify-between gap-2 overflow-hidden text-sm whitespace-nowrap text-gray-300">
      <span>
        {files} <span className="text-blue-400">files selected</span>
      </span>
      <span>{formatTokenCount(totalTokens)} tokens</span>
      {loading && (
        // Spin and pulse are two animations: one element each, or only the later would run.
        <span className="inline-flex animate-pulse">
          <Loader2 size={16} className="animate-spin text-white" aria-label="Counting tokens" />
        </span>
      )}
    </div>
  );
}
