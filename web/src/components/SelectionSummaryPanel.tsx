// The Selection Summary: the selected files grouped by folder, each group behind a header
// with its token sum and share, with collapse and sort toggles and a deselect button per row.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { ArrowDown01, ArrowUp01, ChevronsDownUp, ChevronsUpDown, FileText, Folder, SquareX } from 'lucide-react';
import type { SelectionEntry } from '../types';
import { formatTokenCount } from '../logic/format';
import { isHeaderEntry, percentOf, sortSelection, summaryRows, type SortDirection } from '../logic/summary';
import { SelectionTotals } from './SelectionTotals';
import { useVirtualRows } from './useVirtualRows';

export interface SelectionSummaryPanelProps {
  selectedFiles: SelectionEntry[];
  dir: string;
  totalTokens: number;
  groupByDirectory: boolean;
  onDeselect: (entry: SelectionEntry) => void;
  onSorted: (list: SelectionEntry[]) => void;
}

const ROW = 'flex justify-between py-1 px-2 mr-4 rounded';
const HEADER_ROW = 'border-t-1 border-l-1 border-r-1 border-gray-600 bg-gray-700 hover:bg-gray-700 mt-2';
const FILE_ROW = 'border-l-1 border-r-1 border-gray-600 bg-gray-800 hover:bg-gray-700';
const LAST_ROW = 'border-b-1 border-gray-600 bg-gray-800';
const TOOL_BUTTON = 'p-1 rounded bg-gray-700 hover:bg-gray-600 text-gray-400 hover:text-white';

// Heights counted for rows not built yet (text-sm rows; a header adds its top margin and border).
const FILE_ROW_ESTIMATE = 28;
const HEADER_ROW_ESTIMATE = 37;

const rowKey = (row: SelectionEntry) => (row.is_directory ? 'h:' : 'f:') + row.path;
const rowEstimate = (row: SelectionEntry) => (row.is_directory ? HEADER_ROW_ESTIMATE : FILE_ROW_ESTIMATE);

function DeselectButton({ entry, onDeselect }: { entry: SelectionEntry; onDeselect: (entry: SelectionEntry) => void }) {
  return (
    <button
      type="button"
      aria-label={`Deselect ${entry.name}`}
      className="bg-transparent border-none text-gray-400 text-sm cursor-pointer"
      onClick={() => onDeselect(entry)}
    >
      <SquareX size={16} />
    </button>
  );
}

function SummaryRow({
  row,
  last,
  totalTokens,
  onDeselect,
}: {
  row: SelectionEntry;
  last: boolean;
  totalTokens: number;
  onDeselect: (entry: SelectionEntry) => void;
}) {
  if (isHeaderEntry(row)) {
    return (
      <div className={`${ROW} ${HEADER_ROW}${last ? ` ${LAST_ROW}` : ''}`}>
        <div className="flex items-center gap-2 min-w-0">
          <Folder size={16} className="text-gray-100 shrink-0" />
          <span className="text-gray-200 wrap-anywhere">{row.name}/</span>
        </div>
        <div className="flex items-center gap-2 shrink-0">
          <span className="text-gray-200">
            {formatTokenCount(row.tokenCount)} ({row.dirPercentage}%)
          </span>
          <DeselectButton entry={row} onDeselect={onDeselect} />
        </div>
      </div>
    );
  }
  const count = row.tokenCount;
  return (
    <div className={`${ROW} ${FILE_ROW}${last ? ` ${LAST_ROW}` : ''}`}>
      <div className="flex items-center gap-2 min-w-0">
        <FileText size={16} className="text-gray-400 shrink-0" />
        <span className="text-gray-200 wrap-anywhere">{row.name}</span>
      </div>
      <div className="flex items-center gap-2 shrink-0 text-gray-300">
        {count !== undefined && count !== null && (
          <span>
            {formatTokenCount(count)}
            {totalTokens > 0 && ` (${percentOf(count, totalTokens)}%)`}
          </span>
        )}
        <DeselectButton entry={row} onDeselect={onDeselect} />
      </div>
    </div>
  );
}

export function SelectionSummaryPanel({
  selectedFiles,
  dir,
  totalTokens,
  groupByDirectory,
  onDeselect,
  onSorted,
}: SelectionSummaryPanelProps) {
  const [sortDirection, setSortDirection] = useState<SortDirection>('desc');
  const [expanded, setExpanded] = useState(true);
  const scrollRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const rows = useMemo(() => {
    if (!groupByDirectory) return selectedFiles.filter((entry) => !entry.is_directory);
    const all = summaryRows(selectedFiles, dir, totalTokens);
    return expanded ? all : all.filter((row) => row.is_directory);
  }, [selectedFiles, dir, totalTokens, groupByDirectory, expanded]);

  const { start, end, padTop, padBottom } = useVirtualRows(rows, rowKey, rowEstimate, scrollRef, listRef);

  const sort = () => {
    const direction: SortDirection = sortDirection === 'asc' ? 'desc' : 'asc';
    setSortDirection(direction);
    onSorted(sortSelection(selectedFiles, dir, totalTokens, direction));
  };

  const toggleLabel = expanded ? 'Collapse All Folders' : 'Expand All Folders';
  const built: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const row = rows[i];
    built.push(
      <div key={rowKey(row)} data-row={i} className="flow-root">
        <SummaryRow row={row} last={i === rows.length - 1} totalTokens={totalTokens} onDeselect={onDeselect} />
      </div>,
    );
  }

  return (
    <div className="w-full text-white p-4 shadow-lg h-full flex flex-col">
      <div className="flex justify-between items-center mb-2">
        <div className="flex items-center gap-4">
          <h2 className="m-0 text-sm font-medium text-white">Selection Summary</h2>
          <SelectionTotals selectedFiles={selectedFiles} totalTokens={totalTokens} />
        </div>
        <div className="flex items-center gap-2">
          <button
            type="button"
            className={TOOL_BUTTON}
            aria-label={toggleLabel}
            data-tooltip-id="expand-collapse"
            data-tooltip-content={toggleLabel}
            onClick={() => setExpanded((value) => !value)}
          >
            {expanded ? <ChevronsUpDown size={14} /> : <ChevronsDownUp size={14} />}
          </button>
          <button type="button" className={TOOL_BUTTON} aria-label="Sort by tokens" onClick={sort}>
            {sortDirection === 'asc' ? <ArrowUp01 size={16} /> : <ArrowDown01 size={16} />}
          </button>
        </div>
      </div>
      <div ref={scrollRef} className="flex-1 overflow-y-auto text-sm">
        <div ref={listRef}>
          {padTop > 0 && <div style={{ height: padTop }} />}
          {built}
          {padBottom > 0 && <div style={{ height: padBottom }} />}
        </div>
      </div>
    </div>
  );
}
