// File extensions on the treemap: each tile's colour and the legend's categories. Pure
// functions; no React.
import type { SelectionEntry } from '../types';

// The tile colours as whole class strings, so the style sheet generator finds every class.
const EXTENSION_COLORS: Readonly<Record<string, string>> = {
  js: 'bg-gradient-to-br from-yellow-300 to-yellow-500',
  jsx: 'bg-gradient-to-br from-cyan-300 to-cyan-500',
  ts: 'bg-gradient-to-br from-blue-500 to-blue-700',
  tsx: 'bg-gradient-to-br from-cyan-400 to-cyan-600',
  css: 'bg-gradient-to-br from-blue-600 to-blue-800',
  scss: 'bg-gradient-to-br from-pink-400 to-pink-600',
  html: 'bg-gradient-to-br from-orange-500 to-orange-700',
  json: 'bg-gradient-to-br from-gray-700 to-gray-900',
  md: 'bg-gradient-to-br from-blue-700 to-blue-900',
  py: 'bg-gradient-to-br from-blue-500 to-blue-700',
  rs: 'bg-gradient-to-br from-orange-300 to-orange-500',
  go: 'bg-gradient-to-br from-blue-400 to-blue-600',
  java: 'bg-gradient-to-br from-amber-600 to-amber-800',
  rb: 'bg-gradient-to-br from-red-500 to-red-700',
  php: 'bg-gradient-to-br from-purple-500 to-purple-700',
  c: 'bg-gradient-to-br from-gray-500 to-gray-700',
  cpp: 'bg-gradient-to-br from-pink-500 to-pink-700',
  h: 'bg-gradient-to-br from-gray-500 to-gray-700',
  swift: 'bg-gradient-to-br from-orange-300 to-orange-500',
  kt: 'bg-gradient-to-br from-purple-300 to-purple-500',
};

export const DEFAULT_COLOR = 'bg-gradient-to-br from-gray-400 to-gray-600';

export const NO_EXTENSION = '(no extension)';

// Colour key: the text after the last ".", lower-cased; the whole name when it has no "."
// (so a file named "go" is coloured as Go), empty when it ends with ".".
export function extensionColor(name: string): string {
  const key = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
  return Object.hasOwn(EXTENSION_COLORS, key) ? EXTENSION_COLORS[key] : DEFAULT_COLOR;
}

// Legend category: "." + the lower-cased extension, or "(no extension)" for a name without
// "." or ending with it.
export function extensionCategory(name: string): string {
  const dot = name.lastIndexOf('.');
  if (dot < 0 || dot === name.length - 1) return NO_EXTENSION;
  return '.' + name.slice(dot + 1).toLowerCase();
}

export interface LegendEntry {
  category: string;
  color: string;
}

// One entry per category among the tiles (given largest first): the colour of the category's
// first tile, the default grey for "(no extension)"; sorted by category, locale-aware.
export function legendEntries(tiles: readonly { name: string; color: string }[]): LegendEntry[] {
  const byCategory = new Map<string, string>();
  for (const tile of tiles) {
    const category = extensionCategory(tile.name);
    if (!byCategory.has(category)) byCategory.set(category, category === NO_EXTENSION ? DEFAULT_COLOR : tile.color);
  }
  return [...byCategory]
    .map(([category, color]) => ({ category, color }))
    .sort((a, b) => a.category.localeCompare(b.category));
}

// The selection without every entry of the category, over the whole selection: files still
// loading or counted 0 and summary headers (named by their label) go too when they match.
export function deselectCategory(selection: readonly SelectionEntry[], category: string): SelectionEntry[] {
  return selection.filter((entry) => extensionCategory(entry.name) !== category);
}
