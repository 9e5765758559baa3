// Small workspace trees for tests, shaped as `open_workspace` answers them: folders first,
// then files, each group by name; a file's `children` is null.
import type { FileTreeNode } from '../types';

export type TreeShape = { [name: string]: TreeShape | null };

// makeTree('/w', { src: { 'a.ts': null }, 'b.md': null }) -> the root node of /w.
export function makeTree(root: string, shape: TreeShape): FileTreeNode {
  const build = (path: string, name: string, sub: TreeShape | null): FileTreeNode => {
    if (sub === null) return { name, path, children: null, is_directory: false, token_count: null, last_modified: 1 };
    const names = Object.keys(sub);
    const folders = names.filter((n) => sub[n] !== null).sort();
    const files = names.filter((n) => sub[n] === null).sort();
    const children = [...folders, ...files].map((n) => build(path + '/' + n, n, sub[n]));
    return { name, path, children: children.length > 0 ? children : null, is_directory: true, token_count: null, last_modified: 1 };
  };
  const base = root.slice(root.lastIndexOf('/') + 1);
  return build(root, base, shape);
}

// `count` files f00.txt, f01.txt, ... directly under the root.
export function flatTree(root: string, count: number): FileTreeNode {
  const shape: TreeShape = {};
  for (let i = 0; i < count; i++) shape[`f${String(i).padStart(2, '0')}.txt`] = null;
  return makeTree(root, shape);
}
