// The selection's token total. Every replacement of the selection list recounts: counts held
// on the entries are summed, the entries still without one are asked for in batches of 25,
// one batch after the previous reply, and the counts are merged into the selection at once.
import { useCallback, useEffect, useState, type Dispatch, type SetStateAction } from 'react';
import { calculateTokensForFiles } from '../core/commands';
import type { SelectionEntry } from '../types';

export const TOKEN_BATCH_SIZE = 25;

export interface RecountTotals {
  total: number;
  // Recounts the selection as it stands after the current update.
  recount: () => void;
  resetTotal: () => void;
}

export async function recountTotals(
  selection: SelectionEntry[],
  setSelectedFiles: Dispatch<SetStateAction<SelectionEntry[]>>,
  setTotal: (total: number) => void,
): Promise<void> {
  if (selection.length === 0) {
    setTotal(0);
    return;
  }
  let known = 0;
  const pending: string[] = [];
  for (const entry of selection) {
    if (entry.is_directory) continue;
    if (entry.tokenCount === undefined || entry.isLoading) pending.push(entry.path);
    // An entry sent again is summed from its reply, not twice.
    else known += entry.tokenCount;
  }
  const counts = new Map<string, number>();
  for (let i = 0; i < pending.length; i += TOKEN_BATCH_SIZE) {
    // A rejected batch ends the recount: nothing is merged, the total stays (not caught).
    const reply = await calculateTokensForFiles(pending.slice(i, i + TOKEN_BATCH_SIZE));
    for (const path in reply) counts.set(path, reply[path]);
  }
  let fresh = 0;
  for (const n of counts.values()) fresh += n;
  if (counts.size > 0) {
    setSelectedFiles((current) =>
      current.map((entry) => {
        const count = counts.get(entry.path);
        return count === undefined ? entry : { ...entry, tokenCount: count, isLoading: false };
      }),
    );
  }
  setTotal(known + fresh);
}

export function useRecountTotals(
  selectedFiles: SelectionEntry[],
  setSelectedFiles: Dispatch<SetStateAction<SelectionEntry[]>>,
  workspacePath: string,
): RecountTotals {
  const [total, setTotal] = useState(0);
  const [request, setRequest] = useState(0);

  // Another path (a new folder, a failed open, a close) starts from 0.
  useEffect(() => setTotal(0), [workspacePath]);

  useEffect(() => {
    void recountTotals(selectedFiles, setSelectedFiles, setTotal);
  }, [selectedFiles, setSelectedFiles, request]);

  const recount = useCallback(() => setRequest((n) => n + 1), []);
  const resetTotal = useCallback(() => setTotal(0), []);
  return { total, recount, resetTotal };
}
