// The treemap's tiles: one item per counted file, and their placement in a 100 x 100 square.
// Pure functions; no React.
import type { SelectionEntry } from '../types';
import { extensionColor } from './extensions';

export interface TreemapItem {
  name: string;
  path: string;
  tokenCount: number;
  // tokenCount / totalTokens, a fraction.
  percentage: number;
  // The tile's weight: the share in percent, but never under 0.1 so a tiny file stays visible.
  size: number;
  color: string;
  file: SelectionEntry;
}

export interface PlacedTile {
  item: TreemapItem;
  x: number;
  y: number;
  width: number;
  height: number;
}

export const MIN_TILE_SIZE = 0.1;

// One item per file entry counted above 0, largest first (equal sizes keep selection order).
// No tiles for an empty selection or a total of 0.
export function treemapItems(selection: readonly SelectionEntry[], totalTokens: number): TreemapItem[] {
  if (selection.length === 0 || totalTokens === 0) return [];
  const items: TreemapItem[] = [];
  for (const file of selection) {
    if (file.is_directory || file.tokenCount === undefined || file.tokenCount === null || !(file.tokenCount > 0)) continue;
    const percentage = file.tokenCount / totalTokens;
    items.push({
      name: file.name,
      path: file.path,
      tokenCount: file.tokenCount,
      percentage,
      size: Math.max(percentage * 100, MIN_TILE_SIZE),
      color: extensionColor(file.name),
      file,
    });
  }
  return items.sort((a, b) => b.size - a.size);
}

// Places items (sorted largest first) in the square x 0, y 0, 100 by 100. Each list is split
// where its running sum first reaches half its sum; a rectangle wider than high is cut side by
// side, any other one above and below, each part getting its share of the cut side.
export function layoutTreemap(items: readonly TreemapItem[]): PlacedTile[] {
  const placed: PlacedTile[] = [];
  if (items.length === 0) return placed;
  // Explicit work list instead of recursion: a long tail of equal tiny tiles must not
  // run into the script engine's stack limit.
  const work: { from: number; to: number; x: number; y: number; width: number; height: number }[] = [
    { from: 0, to: items.length, x: 0, y: 0, width: 100, height: 100 },
  ];
  while (work.length > 0) {
    const { from, to, x, y, width, height } = work.pop()!;
    if (to - from === 1) {
      placed.push({ item: items[from], x, y, width, height });
      continue;
    }
    let sum = 0;
    for (let i = from; i < to; i++) sum += items[i].size;
    let running = 0;
    let split = from;
    for (; split < to; split++) {
      running += items[split].size;
      if (running >= sum / 2) break;
    }
    // A list sorted largest first always leaves the second part something; keep one item
    // back all the same for a list that is not.
    if (split >= to - 1) {
      split = to - 2;
      running = sum - items[to - 1].size;
    }
    const ratio = running / sum;
    if (width > height) {
      const w = width * ratio;
      work.push({ from: split + 1, to, x: x + w, y, width: width - w, height });
      work.push({ from, to: split + 1, x, y, width: w, height });
    } else {
      const h = height * ratio;
      work.push({ from: split + 1, to, x, y: y + h, width, height: height - h });
      work.push({ from, to: split + 1, x, y, width, height: h });
    }
  }
  return placed;
}

// The tile under the point (x, y), both in percent of the square; null outside every tile.
export function tileAt(placed: readonly PlacedTile[], x: number, y: number): PlacedTile | null {
  for (const tile of placed) {
    if (x >= tile.x && x < tile.x + tile.width && y >= tile.y && y < tile.y + tile.height) return tile;
  }
  return null;
}
