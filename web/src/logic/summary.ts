// The Selection Summary's grouping of the selection by folder, its sort, and the deselect
// rule of its rows. Pure functions over the selection list; no React.
import type { SelectionEntry } from '../types';

// One folder group of the summary. A sort puts these into the selection as pseudo-entries
// (`is_directory` true), which every rule that counts, sends or exports files skips.
export interface SummaryGroupHeader extends SelectionEntry {
  name: string;
  path: string;
  is_directory: true;
  tokenCount: number;
  dirPercentage: number;
  children: SelectionEntry[];
}

export type SortDirection = 'asc' | 'desc';

const HEADER_SUFFIX = '_header';

// The file's folder relative to the workspace dir: "/" for the workspace itself, else e.g.
// "src/ui". Only the first occurrence of dir is removed, as text.
export function summaryGroupKey(path: string, dir: string): string {
  const slash = path.lastIndexOf('/');
  let key = slash < 0 ? '' : path.slice(0, slash);
  const at = dir === '' ? -1 : key.indexOf(dir);
  if (at >= 0) key = key.slice(0, at) + key.slice(at + dir.length);
  if (key.startsWith('/')) key = key.slice(1);
  return key === '' ? '/' : key;
}

// "root" for "/", otherwise the key's parts joined with " / ".
export function groupLabel(key: string): string {
  return key === '/' ? 'root' : key.split('/').join(' / ');
}

// count as a whole percent of total, halves rounded up.
export function percentOf(count: number, total: number): number {
  return Math.floor((count * 100) / total + 0.5);
}

export function isHeaderEntry(entry: SelectionEntry): entry is SummaryGroupHeader {
  return entry.is_directory === true && typeof entry.dirPercentage === 'number';
}

export function buildSummaryHeader(key: string, files: SelectionEntry[], totalTokens: number): SummaryGroupHeader {
  let sum = 0;
  for (const file of files) sum += file.tokenCount ?? 0;
  return {
    name: groupLabel(key),
    path: key + HEADER_SUFFIX,
    is_directory: true,
    tokenCount: sum,
    dirPercentage: totalTokens > 0 ? percentOf(sum, totalTokens) : 0,
    children: files,
  };
}

// Each entry's key, kept with the workspace it was taken for: the summary regroups the whole
// selection on every drawing and every sort, and the entries themselves stay the same objects.
const keyCache = new WeakMap<SelectionEntry, { dir: string; key: string }>();
function cachedGroupKey(entry: SelectionEntry, dir: string): string {
  const known = keyCache.get(entry);
  if (known && known.dir === dir) return known.key;
  const key = summaryGroupKey(entry.path, dir);
  keyCache.set(entry, { dir, key });
  return key;
}

interface Group {
  key: string;
  files: SelectionEntry[];
  sum: number;
}

// File entries grouped by key, groups in the order of their first file, files in list order.
function groupFiles(entries: readonly SelectionEntry[], dir: string): Group[] {
  const byKey = new Map<string, Group>();
  const groups: Group[] = [];
  for (const entry of entries) {
    if (entry.is_directory) continue;
    const key = cachedGroupKey(entry, dir);
    let group = byKey.get(key);
    if (!group) {
      group = { key, files: [], sum: 0 };
      byKey.set(key, group);
      groups.push(group);
    }
    group.files.push(entry);
    group.sum += entry.tokenCount ?? 0;
  }
  return groups;
}

function flatten(groups: Group[], totalTokens: number): SelectionEntry[] {
  const list: SelectionEntry[] = [];
  for (const group of groups) {
    list.push(buildSummaryHeader(group.key, group.files, totalTokens));
    for (const file of group.files) list.push(file);
  }
  return list;
}

// The rows the summary draws: per group its header, then its files. Header pseudo-entries
// already in the selection are skipped; the headers are built afresh.
export function summaryRows(selection: readonly SelectionEntry[], dir: string, totalTokens: number): SelectionEntry[] {
  return flatten(groupFiles(selection, dir), totalTokens);
}

// The list ordered by the number each item gives, ascending (sign 1) or descending (-1);
// equal numbers keep their order. Whole numbers are sorted as one typed array of number and
// position packed together, which the engine sorts natively: a comparator called a million
// times for 65,000 files takes the web view's engine many times longer.
export function stableSortBy<T>(list: readonly T[], numberOf: (item: T) => number, sign: 1 | -1): T[] {
  const n = list.length;
  const shift = 2 ** Math.max(1, Math.ceil(Math.log2(n + 1)));
  const packed = new Float64Array(n);
  let exact = true;
  for (let i = 0; i < n; i++) {
    const value = numberOf(list[i]);
    if (!Number.isInteger(value) || Math.abs(value) * shift + n > Number.MAX_SAFE_INTEGER) {
      exact = false;
      break;
    }
    packed[i] = sign * value * shift + i;
  }
  if (!exact) return [...list].sort((a, b) => sign * (numberOf(a) - numberOf(b)));
  packed.sort();
  const sorted = new Array<T>(n);
  for (let i = 0; i < n; i++) {
    const key = packed[i];
    sorted[i] = list[key - Math.floor(key / shift) * shift];
  }
  return sorted;
}

// The selection rewritten in sorted order: files by count (stable), grouped by folder, the
// groups ordered by their sums in the same direction (stable), each behind a fresh header.
export function sortSelection(
  selection: readonly SelectionEntry[],
  dir: string,
  totalTokens: number,
  direction: SortDirection,
): SelectionEntry[] {
  const sign: 1 | -1 = direction === 'asc' ? 1 : -1;
  const files = selection.filter((entry) => !entry.is_directory);
  const sorted = stableSortBy(files, (entry) => entry.tokenCount ?? 0, sign);
  const groups = stableSortBy(groupFiles(sorted, dir), (group) => group.sum, sign);
  return flatten(groups, totalTokens);
}

// A key written with a leading "/" so that prefixes compare as text: "/" stays, "src" -> "/src".
function rooted(key: string): string {
  return key.startsWith('/') ? key : '/' + key;
}

// The selection after the deselect button of a summary row. A file row removes its path; a
// header removes every file whose folder key, as text, begins with the header's key (the root
// header removes every file, "src" also takes "src2") and keeps every pseudo-entry.
export function deselectSummaryEntry(
  selection: readonly SelectionEntry[],
  entry: SelectionEntry,
  dir: string,
): SelectionEntry[] {
  if (!entry.is_directory) return selection.filter((e) => e.path !== entry.path);
  const key = entry.path.endsWith(HEADER_SUFFIX) ? entry.path.slice(0, -HEADER_SUFFIX.length) : entry.path;
  const prefix = rooted(key);
  return selection.filter((e) => e.is_directory || !rooted(cachedGroupKey(e, dir)).startsWith(prefix));
}
