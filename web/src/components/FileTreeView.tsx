// The tree rows of a node list: a folder's children show below it, one level deeper, while
// its path is in the expanded set. Only the rows within (or near) the scrolled view are
// built; the list keeps the full height, so the scroll bar and every row's place are those
// of the whole list.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ChevronRight, FileText, Folder, FolderOpen, Loader2 } from 'lucide-react';
import { flattenVisibleRows, folderCheckStates, type CheckState } from '../logic/tree';
import type { FileTreeNode, SelectionEntry } from '../types';
import { TriStateCheckbox } from './TriStateCheckbox';

export interface FileTreeViewProps {
  nodes: FileTreeNode[];
  level?: number;
  expandedFolders: Set<string>;
  selectedFiles: SelectionEntry[];
  handleFileSelect: (node: FileTreeNode) => void;
  onFoldersExpandedOrCollapsed: (folders: Set<string>) => void;
}

// Rows drawn beyond each edge of the view, so a scroll step shows rows that are ready.
const OVERSCAN = 20;
// A row's height before one has been measured: text-sm's line height.
const DEFAULT_ROW_HEIGHT = 20;

function scrollParentOf(element: HTMLElement): HTMLElement | null {
  for (let e = element.parentElement; e; e = e.parentElement) {
    const overflow = getComputedStyle(e).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return e;
  }
  return null;
}

export function FileTreeView({
  nodes,
  level = 0,
  expandedFolders,
  selectedFiles,
  handleFileSelect,
  onFoldersExpandedOrCollapsed,
}: FileTreeViewProps) {
  const rows = useMemo(() => flattenVisibleRows(nodes, level, expandedFolders), [nodes, level, expandedFolders]);
  const entries = useMemo(() => {
    const map = new Map<string, SelectionEntry>();
    for (const entry of selectedFiles) if (!entry.is_directory) map.set(entry.path, entry);
    return map;
  }, [selectedFiles]);
  const selectedPaths = useMemo(() => new Set(entries.keys()), [entries]);
  const checkStates = useMemo(() => folderCheckStates(nodes, selectedPaths), [nodes, selectedPaths]);

  const expandedRef = useRef(expandedFolders);
  expandedRef.current = expandedFolders;
  const toggleFolder = useCallback(
    (path: string) => {
      const next = new Set(expandedRef.current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      onFoldersExpandedOrCollapsed(next);
    },
    [onFoldersExpandedOrCollapsed],
  );

  const listRef = useRef<HTMLDivElement>(null);
  const [rowHeight, setRowHeight] = useState(DEFAULT_ROW_HEIGHT);
  const [view, setView] = useState({ top: 0, height: 0 });

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollParentOf(list);
    const measure = () => {
      if (!scroller) {
        setView((v) => (v.top === 0 && v.height === 0 ? v : { top: 0, height: 0 }));
        return;
      }
      const offset = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const top = scroller.scrollTop - offset;
      const height = scroller.clientHeight;
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    measure();
    if (!scroller) return;
    scroller.addEventListener('scroll', measure, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', measure);
      observer?.disconnect();
    };
  }, []);

  // The height of a drawn row, once the page has laid one out.
  useLayoutEffect(() => {
    const first = listRef.current?.querySelector<HTMLElement>('.file-row');
    const h = first?.getBoundingClientRect().height ?? 0;
    if (h > 0 && Math.abs(h - rowHeight) > 0.01) setRowHeight(h);
  });

  const viewHeight = view.height > 0 ? view.height : window.innerHeight;
  const start = Math.max(0, Math.floor(view.top / rowHeight) - OVERSCAN);
  const end = Math.min(rows.length, Math.ceil((view.top + viewHeight) / rowHeight) + OVERSCAN);
  const shown = rows.slice(start, Math.max(start, end));

  return (
    <div ref={listRef} style={{ paddingTop: start * rowHeight, paddingBottom: Math.max(0, rows.length - end) * rowHeight }}>
      {shown.map(({ node, depth }) =>
        node.is_directory ? (
          <FolderRow
            key={node.path}
            node={node}
            depth={depth}
            expanded={expandedFolders.has(node.path)}
            state={checkStates.get(node) ?? 'none'}
            onToggle={toggleFolder}
            onSelect={handleFileSelect}
          />
        ) : (
          <FileRow key={node.path} node={node} depth={depth} entry={entries.get(node.path)} onSelect={handleFileSelect} />
        ),
      )}
    </div>
  );
}

interface FolderRowProps {
  node: FileTreeNode;
  depth: number;
  expanded: boolean;
  state: CheckState;
  onToggle: (path: string) => void;
  onSelect: (node: FileTreeNode) => void;
}

const FolderRow = memo(function FolderRow({ node, depth, expanded, state, onToggle, onSelect }: FolderRowProps) {
  const toggle = () => onToggle(node.path);
  return (
    <div className="file-row text-sm overflow-hidden hover:bg-gray-700" style={{ '--depth': depth } as React.CSSProperties}>
      <span
        onClick={toggle}
        className={
          expanded
            ? 'flex cursor-pointer items-center text-gray-300 rotate-90 transition-transform duration-200'
            : 'flex cursor-pointer items-center text-gray-400 transition-transform duration-200'
        }
      >
        <ChevronRight size={14} />
      </span>
      <TriStateCheckbox checked={state === 'all'} indeterminate={state === 'partial'} onChange={() => onSelect(node)} />
      <div onClick={toggle} className="flex min-w-0 cursor-pointer items-center">
        <span className="mr-1 flex w-4 shrink-0 justify-center">
          {expanded ? <FolderOpen size={16} /> : <Folder size={16} />}
        </span>
        <span className="truncate text-gray-300">{node.name}</span>
      </div>
    </div>
  );
});

interface FileRowProps {
  node: FileTreeNode;
  depth: number;
  entry: SelectionEntry | undefined;
  onSelect: (node: FileTreeNode) => void;
}

const FileRow = memo(function FileRow({ node, depth, entry, onSelect }: FileRowProps) {
  const select = () => onSelect(node);
  return (
    <div className="file-row text-sm overflow-hidden hover:bg-gray-700" style={{ '--depth': depth } as React.CSSProperties}>
      <span />
      <TriStateCheckbox checked={entry !== undefined} onChange={select} />
      <div onClick={select} className="flex min-w-0 cursor-pointer items-center">
        <span className="mr-1 flex w-4 shrink-0 justify-center">
          <FileText size={16} />
        </span>
        <span className="truncate text-gray-300">{node.name}</span>
      </div>
      <span className="text-sm text-gray-400">
        {entry?.isLoading ? (
          <span className="inline-flex animate-pulse">
            <Loader2 size={16} className="animate-spin" aria-label="Counting tokens" />
          </span>
        ) : entry?.tokenCount !== undefined ? (
          `${entry.tokenCount} tokens`
        ) : null}
      </span>
    </div>
  );
});
