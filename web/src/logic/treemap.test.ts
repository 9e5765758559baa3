import { describe, expect, it } from 'vitest';
import type { SelectionEntry } from '../types';
import { layoutTreemap, tileAt, treemapItems } from './treemap';

function file(name: string, tokenCount?: number, extra: Partial<SelectionEntry> = {}): SelectionEntry {
  return { name, path: `/w/${name}`, children: null, is_directory: false, tokenCount, isLoading: tokenCount === undefined, ...extra };
}

function rects(selection: SelectionEntry[], total: number) {
  return layoutTreemap(treemapItems(selection, total)).map((t) => [t.item.name, t.x, t.y, t.width, t.height]);
}

function expectRects(actual: (string | number)[][], expected: (string | number)[][]) {
  expect(actual.map((r) => r[0])).toEqual(expected.map((r) => r[0]));
  actual.forEach((r, i) => r.slice(1).forEach((v, j) => expect(v).toBeCloseTo(expected[i][j + 1] as number, 9)));
}

describe('treemapItems', () => {
  it('gives counted files a tile, largest first, and tiny shares a weight of 0.1', () => {
    const items = treemapItems(
      [file('one.c', 1), file('zero.c', 0), file('loading.c'), file('big.c', 99_999), { ...file('src', 5), is_directory: true }],
      100_000,
    );
    expect(items.map((i) => i.name)).toEqual(['big.c', 'one.c']);
    expect(items[0].size).toBeCloseTo(99.999, 9);
    expect(items[1].size).toBe(0.1);
    expect(items[1].percentage).toBe(0.00001);
    expect(items[1].color).toBe('bg-gradient-to-br from-gray-500 to-gray-700');
  });

  it('keeps selection order for equal sizes', () => {
    expect(treemapItems([file('a', 1), file('b', 2), file('c', 1), file('d', 2)], 6).map((i) => i.name)).toEqual(['b', 'd', 'a', 'c']);
  });

  it('gives no tiles at a total of 0 or for an empty selection', () => {
    expect(treemapItems([file('a', 0)], 0)).toEqual([]);
    expect(treemapItems([], 10)).toEqual([]);
  });
});

describe('layoutTreemap', () => {
  it.each([
    ['75/25', [['a', 75], ['b', 25]], [['a', 0, 0, 100, 75], ['b', 0, 75, 100, 25]]],
    ['50/30/20', [['a', 50], ['b', 30], ['c', 20]], [['a', 0, 0, 100, 50], ['b', 0, 50, 60, 50], ['c', 60, 50, 40, 50]]],
    ['one file', [['a', 7]], [['a', 0, 0, 100, 100]]],
    ['four equal', [['a', 1], ['b', 1], ['c', 1], ['d', 1]],
      [['a', 0, 0, 50, 50], ['b', 50, 0, 50, 50], ['c', 0, 50, 50, 50], ['d', 50, 50, 50, 50]]],
  ] as [string, [string, number][], (string | number)[][]][])('%s', (_, files, expected) => {
    const total = files.reduce((s, [, n]) => s + n, 0);
    expectRects(rects(files.map(([name, n]) => file(name, n)), total), expected);
  });

  it('covers the square exactly once for many tiles', () => {
    const files = Array.from({ length: 5000 }, (_, i) => file(`f${i}.ts`, (i % 97) + 1));
    const total = files.reduce((s, f) => s + f.tokenCount!, 0);
    const placed = layoutTreemap(treemapItems(files, total));
    expect(placed).toHaveLength(5000);
    const area = placed.reduce((s, t) => s + t.width * t.height, 0);
    expect(area).toBeCloseTo(10_000, 6);
    for (const t of placed) {
      expect(t.x).toBeGreaterThanOrEqual(-1e-9);
      expect(t.y + t.height).toBeLessThanOrEqual(100 + 1e-9);
    }
  });

  it('places nothing for no items', () => {
    expect(layoutTreemap([])).toEqual([]);
  });
});

describe('tileAt', () => {
  const placed = layoutTreemap(treemapItems([file('a', 50), file('b', 30), file('c', 20)], 100));
  it.each([
    [10, 10, 'a'],
    [59.9, 50, 'b'],
    [60, 50, 'c'],
    [99.9, 99.9, 'c'],
    [100, 50, null],
  ])('(%d, %d) is %s', (x, y, name) => {
    expect(tileAt(placed, x, y)?.item.name ?? null).toBe(name);
  });
});
