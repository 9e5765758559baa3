import { describe, expect, it } from 'vitest';
import type { SelectionEntry } from '../types';
import { formatTokenCount } from './format';
import { deselectSummaryEntry, groupLabel, percentOf, sortSelection, stableSortBy, summaryGroupKey, summaryRows } from './summary';

const DIR = '/w/p';

function file(path: string, tokenCount?: number): SelectionEntry {
  return {
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    children: null,
    is_directory: false,
    tokenCount,
    isLoading: tokenCount === undefined,
  };
}

// The selection of the worked example: 100 + 300 + 600 tokens, selected in that order.
const A = file('/w/p/a.txt', 100);
const X = file('/w/p/src/x.c', 300);
const Y = file('/w/p/src/ui/y.c', 600);
const SELECTION = [A, X, Y];

// A row as the summary shows it: name (headers with their trailing "/") and the count text.
function rowText(row: SelectionEntry, total: number): string {
  if (row.is_directory) return `${row.name}/ ${formatTokenCount(row.tokenCount ?? 0)} (${row.dirPercentage}%)`;
  if (row.tokenCount === undefined) return row.name;
  return `${row.name} ${formatTokenCount(row.tokenCount)}${total > 0 ? ` (${percentOf(row.tokenCount, total)}%)` : ''}`;
}

describe('summaryGroupKey and groupLabel', () => {
  it.each([
    ['/w/p/a.txt', DIR, '/', 'root'],
    ['/w/p/src/x.c', DIR, 'src', 'src'],
    ['/w/p/src/ui/y.c', DIR, 'src/ui', 'src / ui'],
    // Only the first occurrence of the workspace text is removed.
    ['/w/p/w/p/z.c', DIR, 'w/p', 'w / p'],
    // A root folder with a trailing "/": the leading "/" is already gone with dir.
    ['/w/p/src/x.c', '/w/p/', 'src', 'src'],
  ])('%s in %s', (path, dir, key, label) => {
    expect(summaryGroupKey(path, dir)).toBe(key);
    expect(groupLabel(key)).toBe(label);
  });
});

describe('percentOf', () => {
  it.each([
    [100, 1000, 10],
    [5, 1000, 1], // 0.5 rounds up
    [4, 1000, 0],
    [145, 1000, 15], // 14.5 up, not 14 through 0.145 * 100 = 14.4999...
    [1, 3, 33],
    [2, 3, 67],
  ])('%i of %i is %i%%', (count, total, percent) => {
    expect(percentOf(count, total)).toBe(percent);
  });
});

describe('summaryRows', () => {
  it('groups by folder in selection order with header sums and shares', () => {
    expect(summaryRows(SELECTION, DIR, 1000).map((r) => rowText(r, 1000))).toEqual([
      'root/ ~0.10k (10%)',
      'a.txt ~0.10k (10%)',
      'src/ ~0.30k (30%)',
      'x.c ~0.30k (30%)',
      'src / ui/ ~0.60k (60%)',
      'y.c ~0.60k (60%)',
    ]);
  });

  it('orders groups by their first file and keeps selection order inside a group', () => {
    const b = file('/w/p/b.txt', 1);
    const rows = summaryRows([X, A, Y, b], DIR, 1000);
    expect(rows.map((r) => r.path)).toEqual(['src_header', X.path, '/_header', A.path, b.path, 'src/ui_header', Y.path]);
  });

  it('counts a missing count as 0 in its header and shows no count for the file', () => {
    const loading = file('/w/p/src/new.c');
    const rows = summaryRows([X, loading], DIR, 300);
    expect(rows.map((r) => rowText(r, 300))).toEqual(['src/ ~0.30k (100%)', 'x.c ~0.30k (100%)', 'new.c']);
  });

  it('shows 0% headers and no file percents at a total of 0', () => {
    const rows = summaryRows([file('/w/p/a.txt', 0), file('/w/p/src/x.c')], DIR, 0);
    expect(rows.map((r) => rowText(r, 0))).toEqual(['root/ ~0.00k (0%)', 'a.txt ~0.00k', 'src/ ~0.00k (0%)', 'x.c']);
  });

  it('skips header pseudo-entries of an earlier sort and builds its own', () => {
    const sorted = sortSelection(SELECTION, DIR, 1000, 'asc');
    expect(summaryRows(sorted, DIR, 1000)).toEqual(summaryRows(SELECTION, DIR, 1000));
  });
});

describe('sortSelection', () => {
  it('sorts ascending, then descending, with headers in the selection', () => {
    const first = sortSelection(SELECTION, DIR, 1000, 'asc');
    expect(first.map((e) => [e.path, e.is_directory])).toEqual([
      ['/_header', true],
      [A.path, false],
      ['src_header', true],
      [X.path, false],
      ['src/ui_header', true],
      [Y.path, false],
    ]);
    expect(first[0]).toMatchObject({ name: 'root', tokenCount: 100, dirPercentage: 10, children: [A] });
    expect(first[4]).toMatchObject({ name: 'src / ui', tokenCount: 600, dirPercentage: 60 });

    const second = sortSelection(first, DIR, 1000, 'desc');
    expect(second.map((e) => e.path)).toEqual(['src/ui_header', Y.path, 'src_header', X.path, '/_header', A.path]);
  });

  it('orders files inside a group, and groups by sum, stably', () => {
    const p = file('/w/p/src/p.c', 50);
    const q = file('/w/p/src/q.c', 50);
    const r = file('/w/p/src/r.c', 10);
    const s = file('/w/p/lib/s.c', 110); // same sum as src
    const missing = file('/w/p/src/m.c');
    const list = [p, s, q, missing, r];
    expect(sortSelection(list, DIR, 220, 'desc').map((e) => e.path)).toEqual([
      'lib_header', s.path, 'src_header', p.path, q.path, r.path, missing.path,
    ]);
    expect(sortSelection(list, DIR, 220, 'asc').map((e) => e.path)).toEqual([
      'src_header', missing.path, r.path, p.path, q.path, 'lib_header', s.path,
    ]);
  });
});

describe('deselectSummaryEntry', () => {
  const sorted = sortSelection(SELECTION, DIR, 1000, 'asc');
  const header = (path: string) => sorted.find((e) => e.path === path)!;
  const filesLeft = (list: SelectionEntry[]) => list.filter((e) => !e.is_directory).map((e) => e.name);
  const headersLeft = (list: SelectionEntry[]) => list.filter((e) => e.is_directory).length;

  it.each([
    ['src/ui_header', ['a.txt', 'x.c']],
    ['src_header', ['a.txt']],
    ['/_header', []],
  ])('header %s', (path, left) => {
    const after = deselectSummaryEntry(sorted, header(path), DIR);
    expect(filesLeft(after)).toEqual(left);
    expect(headersLeft(after)).toBe(3);
  });

  it('takes a sibling folder that shares the text prefix', () => {
    const sibling = file('/w/p/src2/z.c', 5);
    const after = deselectSummaryEntry([...SELECTION, sibling], header('src_header'), DIR);
    expect(filesLeft(after)).toEqual(['a.txt']);
  });

  it('removes a file row by its path only', () => {
    expect(filesLeft(deselectSummaryEntry(sorted, X, DIR))).toEqual(['a.txt', 'y.c']);
  });
});

describe('stableSortBy', () => {
  it.each([
    ['whole numbers', [3, 1, 2, 1, 3, 0]],
    ['negative and large', [-5, 2 ** 30, 7, -5, 0, 2 ** 30]],
    ['fractions (comparator path)', [0.5, 0.25, 0.5, 1]],
  ])('%s, both ways, equal numbers in list order', (_, numbers) => {
    const items = numbers.map((value, at) => ({ value, at }));
    for (const sign of [1, -1] as const) {
      const expected = [...items].sort((a, b) => sign * (a.value - b.value) || a.at - b.at);
      expect(stableSortBy(items, (item) => item.value, sign)).toEqual(expected);
    }
  });
});
