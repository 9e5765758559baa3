import { describe, expect, it, vi } from 'vitest';
import { makeTree } from '../test/trees';
import type { SelectionEntry } from '../types';
import {
  collectFolderPaths,
  collectSubtree,
  findNodeByPath,
  flattenVisibleRows,
  folderCheckState,
  folderCheckStates,
  toggleSelection,
} from './tree';

// /w: a/ (a/x/ (a/x/1.txt), a/2.txt, a/3.txt), e/ (empty, no children list), 4.txt
const root = makeTree('/w', { a: { x: { '1.txt': null }, '2.txt': null, '3.txt': null }, e: {}, '4.txt': null });
const tree = [root];
const node = (path: string) => findNodeByPath(tree, path)!;
const paths = (list: { path: string }[]) => list.map((n) => n.path);
const entry = (path: string, extra: Partial<SelectionEntry> = {}): SelectionEntry => ({ ...node(path), ...extra });

describe('tree walks', () => {
  it('walk in pre-order, a node before its children', () => {
    expect(paths(collectSubtree(root))).toEqual(['/w', '/w/a', '/w/a/x', '/w/a/x/1.txt', '/w/a/2.txt', '/w/a/3.txt', '/w/e', '/w/4.txt']);
    expect(collectFolderPaths(tree)).toEqual(['/w', '/w/a', '/w/a/x', '/w/e']);
    expect(findNodeByPath(tree, '/w/a/x/1.txt')?.name).toBe('1.txt');
    expect(findNodeByPath(tree, '/w/nope')).toBeNull();
  });

  it('flatten only the children of expanded folders, one level deeper each', () => {
    const rows = flattenVisibleRows(tree, 0, new Set(['/w', '/w/a/x']));
    // /w/a/x is expanded but hidden under the collapsed /w/a.
    expect(rows.map((r) => [r.node.path, r.depth])).toEqual([['/w', 0], ['/w/a', 1], ['/w/e', 1], ['/w/4.txt', 1]]);
    expect(flattenVisibleRows(tree, 0, new Set(collectFolderPaths(tree))).map((r) => r.depth)).toEqual([0, 1, 2, 3, 2, 2, 1, 1]);
  });
});

describe('toggleSelection', () => {
  it('appends a folder\'s unselected files in pre-order, loading and without a count', () => {
    const before = [entry('/w/4.txt', { tokenCount: 7, isLoading: false }), entry('/w/a/2.txt', { tokenCount: 3, isLoading: false })];
    // /w is partial (two files ticked): ticking it clears every file below it.
    expect(toggleSelection(node('/w'), tree, before)).toEqual([]);
    const after = toggleSelection(node('/w/a'), tree, [before[0]]);
    expect(paths(after)).toEqual(['/w/4.txt', '/w/a/x/1.txt', '/w/a/2.txt', '/w/a/3.txt']);
    expect(after[0]).toBe(before[0]);
    for (const e of after.slice(1)) {
      expect(e.isLoading).toBe(true);
      expect('tokenCount' in e).toBe(false);
    }
    // All ticked: ticking again removes them all and keeps the rest.
    expect(paths(toggleSelection(node('/w/a'), tree, after))).toEqual(['/w/4.txt']);
  });

  it('toggles a file alone, appending it at the end', () => {
    const one = toggleSelection(node('/w/a/3.txt'), tree, [entry('/w/4.txt')]);
    expect(paths(one)).toEqual(['/w/4.txt', '/w/a/3.txt']);
    expect(paths(toggleSelection(node('/w/4.txt'), tree, one))).toEqual(['/w/a/3.txt']);
  });

  it('answers the same list for a folder not in the tree, a new list for a folder with no file', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const selection = [entry('/w/4.txt')];
    const stray = { ...node('/w/a'), path: '/elsewhere' };
    expect(toggleSelection(stray, tree, selection)).toBe(selection);
    expect(error).toHaveBeenCalledWith('Could not find directory node in display tree:', '/elsewhere');
    const empty = toggleSelection(node('/w/e'), tree, selection);
    expect(empty).not.toBe(selection);
    expect(empty).toEqual(selection);
  });
});

describe('folderCheckState', () => {
  it.each([
    ['nothing ticked', [], { '/w': 'none', '/w/a': 'none', '/w/a/x': 'none', '/w/e': 'none' }],
    ['one deep file', ['/w/a/x/1.txt'], { '/w': 'partial', '/w/a': 'partial', '/w/a/x': 'all', '/w/e': 'none' }],
    ['every file of a', ['/w/a/x/1.txt', '/w/a/2.txt', '/w/a/3.txt'], { '/w': 'partial', '/w/a': 'all', '/w/a/x': 'all', '/w/e': 'none' }],
    ['every file', ['/w/a/x/1.txt', '/w/a/2.txt', '/w/a/3.txt', '/w/4.txt'], { '/w': 'all', '/w/a': 'all', '/w/a/x': 'all', '/w/e': 'none' }],
  ])('%s', (_, ticked, expected) => {
    const selection = (ticked as string[]).map((p) => entry(p));
    // A group header of the Selection Summary never counts as a ticked file.
    selection.push({ ...node('/w/a'), is_directory: true });
    const all = folderCheckStates(tree, new Set(ticked as string[]));
    for (const [path, state] of Object.entries(expected)) {
      expect(folderCheckState(node(path), selection)).toBe(state);
      expect(all.get(node(path))).toBe(state);
    }
    expect(folderCheckState(node('/w/4.txt'), selection)).toBe('none');
  });

  it('ignores selected paths that are not in the tree', () => {
    expect(folderCheckState(node('/w/a/x'), [entry('/w/a/x/1.txt'), { ...entry('/w/a/x/1.txt'), path: '/w/a/x/gone.txt' }])).toBe('all');
  });
});
