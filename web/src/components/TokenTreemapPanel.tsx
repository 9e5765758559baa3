// The Token Size Treemap: one tile per counted file, sized by its share of the total, with a
// hover box, a popover per tile to deselect it, and a legend whose popovers deselect a whole
// extension.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import * as Popover from '@radix-ui/react-popover';
import type { SelectionEntry } from '../types';
import { formatTokenCount } from '../logic/format';
import { layoutTreemap, treemapItems, type PlacedTile, type TreemapItem } from '../logic/treemap';
import { deselectCategory, legendEntries, NO_EXTENSION, type LegendEntry } from '../logic/extensions';
import { SelectionTotals } from './SelectionTotals';
import { TreemapCanvas } from './TreemapCanvas';

export interface TokenTreemapPanelProps {
  selectedFiles: SelectionEntry[];
  setSelectedFiles: (files: SelectionEntry[]) => void;
  totalTokens: number;
  className?: string;
}

// Up to this many tiles are elements; more are painted on a canvas that looks the same.
export const CANVAS_TILES_FROM = 1500;

interface HoverRecord {
  item: TreemapItem;
  x: number;
  y: number;
}

const POPOVER = 'z-50 bg-gray-800 border border-gray-600 text-white rounded-md shadow-lg text-sm animate-popover-in origin-(--radix-popover-content-transform-origin)';
const POPOVER_HEAD = 'p-2 border-b border-gray-700';
const POPOVER_BUTTON = 'block w-full text-left px-3 py-1.5 hover:bg-gray-700 rounded-b-md';

function percentStyle(tile: { x: number; y: number; width: number; height: number }) {
  return { left: `${tile.x}%`, top: `${tile.y}%`, width: `${tile.width}%`, height: `${tile.height}%` };
}

// The tiles, built again only when the layout changes: hovering redraws the box alone.
const TreemapTiles = memo(function TreemapTiles({
  placed,
  onEnter,
  onLeave,
  onOpen,
}: {
  placed: PlacedTile[];
  onEnter: (event: MouseEvent<HTMLDivElement>) => void;
  onLeave: () => void;
  onOpen: (event: MouseEvent<HTMLDivElement>) => void;
}) {
  return placed.map((tile, index) => (
    <div
      key={tile.item.path}
      role="button"
      aria-label={tile.item.name}
      data-tile={index}
      className={`absolute ${tile.item.color} rounded-xs border-2 border-[rgba(0,0,0,0.1)] cursor-pointer hover:opacity-90 [transition:all_0.2s]`}
      style={percentStyle(tile)}
      onMouseEnter={onEnter}
      onMouseLeave={onLeave}
      onClick={onOpen}
    />
  ));
});

function LegendItem({ entry, onDeselectCategory }: { entry: LegendEntry; onDeselectCategory: (category: string) => void }) {
  const title = entry.category === NO_EXTENSION ? 'Files (No Extension)' : `${entry.category} files`;
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="flex items-center gap-1 cursor-pointer hover:bg-gray-700 p-0.5 rounded">
          <span className={`w-3 h-3 rounded-sm ${entry.color}`} />
          <span className="text-gray-300 text-xs">{entry.category}</span>
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          side="bottom"
          align="start"
          sideOffset={5}
          className={POPOVER}
          // A press elsewhere leaves a legend popover open; its button or Escape closes it.
          onInteractOutside={(event) => event.preventDefault()}
        >
          <div className={`${POPOVER_HEAD} flex items-center gap-2`}>
            <span className={`w-3 h-3 rounded-sm ${entry.color}`} />
            <span className="font-bold">{title}</span>
          </div>
          <Popover.Close asChild>
            <button type="button" className={POPOVER_BUTTON} onClick={() => onDeselectCategory(entry.category)}>
              Deselect all ({entry.category})
            </button>
          </Popover.Close>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function TokenTreemapPanel({ selectedFiles, setSelectedFiles, totalTokens, className = '' }: TokenTreemapPanelProps) {
  const items = useMemo(() => treemapItems(selectedFiles, totalTokens), [selectedFiles, totalTokens]);
  const placed = useMemo(() => layoutTreemap(items), [items]);
  const legend = useMemo(() => legendEntries(items), [items]);
  const [hover, setHover] = useState<HoverRecord | null>(null);
  const [openPath, setOpenPath] = useState<string | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);
  const placedRef = useRef(placed);
  placedRef.current = placed;

  const tileOf = (event: MouseEvent<HTMLDivElement>) => placedRef.current[Number(event.currentTarget.dataset.tile)];

  const onEnter = useCallback((event: MouseEvent<HTMLDivElement>) => {
    const tile = tileOf(event);
    const area = areaRef.current?.getBoundingClientRect();
    if (!tile || !area) return;
    setHover({ item: tile.item, x: event.clientX - area.left, y: event.clientY - area.top });
  }, []);
  const onLeave = useCallback(() => setHover(null), []);
  const onCanvasEnter = useCallback((tile: PlacedTile | null, event: MouseEvent<HTMLCanvasElement>) => {
    const area = areaRef.current?.getBoundingClientRect();
    setHover(tile && area ? { item: tile.item, x: event.clientX - area.left, y: event.clientY - area.top } : null);
  }, []);
  const onCanvasClick = useCallback((tile: PlacedTile) => {
    setOpenPath(tile.item.path);
    setHover(null);
  }, []);
  const onOpen = useCallback((event: MouseEvent<HTMLDivElement>) => {
    const tile = tileOf(event);
    if (!tile) return;
    setOpenPath(tile.item.path);
    setHover(null);
  }, []);

  const openTile = openPath === null ? undefined : placed.find((tile) => tile.item.path === openPath);
  // A tile can go without a press (its file removed on disk, or deselected elsewhere): its
  // popover closes with it, and must not open again when the file comes back.
  useEffect(() => {
    if (openPath !== null && openTile === undefined) setOpenPath(null);
  }, [openPath, openTile]);

  const deselectTile = (item: TreemapItem) => {
    console.log('deselecting', item);
    setSelectedFiles(selectedFiles.filter((entry) => entry.path !== item.path));
    setOpenPath(null);
  };
  const onDeselectCategory = (category: string) => {
    console.log('deselecting category', category);
    setSelectedFiles(deselectCategory(selectedFiles, category));
  };

  return (
    <div className={`w-full flex flex-col p-4 ${className}`}>
      <div className="flex items-center gap-4 mb-2">
        <h2 className="m-0 text-sm font-medium text-white">Token Size Treemap</h2>
        <SelectionTotals selectedFiles={selectedFiles} totalTokens={totalTokens} />
      </div>
      <div ref={areaRef} className="bg-gray-800 rounded-md p-1 relative flex-grow flex items-center justify-center overflow-hidden min-h-0">
        {placed.length === 0 ? (
          <div className="text-gray-400 text-center">No files selected or token data available</div>
        ) : (
          <Popover.Root open={openTile !== undefined} onOpenChange={(open) => !open && setOpenPath(null)}>
            <div className="h-full aspect-square relative">
              {placed.length > CANVAS_TILES_FROM ? (
                <TreemapCanvas placed={placed} onTileEnter={onCanvasEnter} onTileClick={onCanvasClick} />
              ) : (
                <TreemapTiles placed={placed} onEnter={onEnter} onLeave={onLeave} onOpen={onOpen} />
              )}
              {openTile && (
                <Popover.Anchor asChild>
                  <div className="absolute pointer-events-none" style={percentStyle(openTile)} />
                </Popover.Anchor>
              )}
            </div>
            {openTile && (
              <Popover.Portal>
                <Popover.Content side="bottom" align="start" sideOffset={5} className={POPOVER}>
                  <div className={POPOVER_HEAD}>
                    <div className="font-bold">{openTile.item.name}</div>
                    <div className="text-xs text-gray-400">{formatTokenCount(openTile.item.tokenCount)} tokens</div>
                  </div>
                  <button type="button" className={POPOVER_BUTTON} onClick={() => deselectTile(openTile.item)}>
                    Deselect
                  </button>
                </Popover.Content>
              </Popover.Portal>
            )}
          </Popover.Root>
        )}
        {hover && openTile === undefined && (
          <div
            className="absolute z-100 bg-gray-900 text-white p-2 rounded-md shadow-lg text-xs border border-gray-700 pointer-events-none max-w-[220px]"
            style={{ left: hover.x + 10, top: hover.y + 10 }}
          >
            <div className="font-bold text-sm">{hover.item.name}</div>
            <div>Tokens: {formatTokenCount(hover.item.tokenCount)}</div>
            <div>% of Total: {(hover.item.percentage * 100).toFixed(1)}%</div>
            <div className="text-gray-400 truncate">{hover.item.path}</div>
          </div>
        )}
      </div>
      <div className="mt-2 flex flex-wrap gap-x-3 gap-y-1">
        <div className="text-gray-400 text-sm flex flex-wrap gap-x-3 gap-y-1 items-center">
          <span>Legend:</span>
          {legend.map((entry) => (
            <LegendItem key={entry.category} entry={entry} onDeselectCategory={onDeselectCategory} />
          ))}
        </div>
      </div>
    </div>
  );
}
