// Walks over the workspace tree and the selection rules that ticking a row applies.
import type { FileTreeNode, SelectionEntry } from '../types';

export type CheckState = 'none' | 'all' | 'partial';

// The first node in depth-first pre-order whose path is `path`, or null.
export function findNodeByPath(nodes: FileTreeNode[], path: string): FileTreeNode | null {
  const stack: FileTreeNode[] = [];
  for (let i = nodes.length - 1; i >= 0; i--) stack.push(nodes[i]);
  while (stack.length > 0) {
    const node = stack.pop()!;
    if (node.path === path) return node;
    const children = node.children;
    if (children) for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
  }
  return null;
}

// The node followed by the subtrees of its children, in pre-order.
export function collectSubtree(node: FileTreeNode): FileTreeNode[] {
  const out: FileTreeNode[] = [];
  const stack: FileTreeNode[] = [node];
  while (stack.length > 0) {
    const n = stack.pop()!;
    out.push(n);
    const children = n.children;
    if (children) for (let i = children.length - 1; i >= 0; i--) stack.push(children[i]);
  }
  return out;
}

// Every folder's path of the list, in pre-order.
export function collectFolderPaths(nodes: FileTreeNode[]): string[] {
  const out: string[] = [];
  for (const node of nodes) {
    for (const n of collectSubtree(node)) if (n.is_directory) out.push(n.path);
  }
  return out;
}

function asNewEntry(node: FileTreeNode): SelectionEntry {
  const entry: SelectionEntry = { ...node, isLoading: true };
  delete entry.tokenCount;
  return entry;
}

// The selection after ticking `node`. A folder with any selected file below it is cleared
// (also when only part of it is ticked); otherwise all its unselected files are appended in
// pre-order. A folder that is not in the tree leaves the very same list.
export function toggleSelection(
  node: FileTreeNode,
  tree: FileTreeNode[],
  selection: SelectionEntry[],
): SelectionEntry[] {
  if (node.is_directory) {
    const found = findNodeByPath(tree, node.path);
    if (!found) {
      console.error('Could not find directory node in display tree:', node.path);
      return selection;
    }
    const subtree = collectSubtree(found);
    const inSubtree = new Set<string>();
    for (const n of subtree) inSubtree.add(n.path);
    if (selection.some((e) => !e.is_directory && inSubtree.has(e.path))) {
      return selection.filter((e) => !inSubtree.has(e.path));
    }
    const selected = new Set<string>();
    for (const e of selection) selected.add(e.path);
    const next = selection.slice();
    for (const n of subtree) if (!n.is_directory && !selected.has(n.path)) next.push(asNewEntry(n));
    return next;
  }
  if (selection.some((e) => e.path === node.path)) return selection.filter((e) => e.path !== node.path);
  return [...selection, asNewEntry(node)];
}

// The selected file paths of a selection (group headers left out).
export function selectedPathSet(selection: SelectionEntry[]): Set<string> {
  const set = new Set<string>();
  for (const e of selection) if (!e.is_directory) set.add(e.path);
  return set;
}

// Whether none, all or some of the files below a folder are selected; "none" for a file, a
// folder without a children list, and a folder with no file below it.
export function folderCheckState(node: FileTreeNode, selection: SelectionEntry[] | Set<string>): CheckState {
  if (!node.is_directory || !node.children) return 'none';
  const selected = selection instanceof Set ? selection : selectedPathSet(selection);
  let files = 0;
  let ticked = 0;
  for (const n of collectSubtree(node)) {
    if (n.is_directory) continue;
    files++;
    if (selected.has(n.path)) ticked++;
  }
  return stateOf(files, ticked);
}

function stateOf(files: number, ticked: number): CheckState {
  if (ticked === 0) return 'none';
  return ticked === files ? 'all' : 'partial';
}

// folderCheckState of every folder of the tree at once, in one walk: what the tree view
// asks for at each drawing, computed once per change of tree or selection.
export function folderCheckStates(nodes: FileTreeNode[], selected: Set<string>): Map<FileTreeNode, CheckState> {
  const states = new Map<FileTreeNode, CheckState>();
  // Post-order without recursion: a folder's counts are the sums of its children's.
  const files = new Map<FileTreeNode, number>();
  const ticked = new Map<FileTreeNode, number>();
  const stack: { node: FileTreeNode; done: boolean }[] = [];
  for (let i = nodes.length - 1; i >= 0; i--) stack.push({ node: nodes[i], done: false });
  while (stack.length > 0) {
    const top = stack.pop()!;
    const node = top.node;
    if (!node.is_directory) continue;
    const children = node.children;
    if (!top.done) {
      stack.push({ node, done: true });
      if (children) for (let i = children.length - 1; i >= 0; i--) if (children[i].is_directory) stack.push({ node: children[i], done: false });
      continue;
    }
    let f = 0;
    let t = 0;
    if (children) {
      for (const c of children) {
        if (c.is_directory) {
          f += files.get(c) ?? 0;
          t += ticked.get(c) ?? 0;
        } else {
          f++;
          if (selected.has(c.path)) t++;
        }
      }
    }
    files.set(node, f);
    ticked.set(node, t);
    states.set(node, children ? stateOf(f, t) : 'none');
  }
  return states;
}

export interface VisibleRow {
  node: FileTreeNode;
  depth: number;
}

// The rows the tree view shows, top to bottom: every node of the list, and below each
// expanded folder that has a children list, its children's rows one level deeper.
export function flattenVisibleRows(nodes: FileTreeNode[], level: number, expanded: Set<string>): VisibleRow[] {
  const rows: VisibleRow[] = [];
  const stack: VisibleRow[] = [];
  for (let i = nodes.length - 1; i >= 0; i--) stack.push({ node: nodes[i], depth: level });
  while (stack.length > 0) {
    const row = stack.pop()!;
    rows.push(row);
    const { node } = row;
    if (node.is_directory && node.children && expanded.has(node.path)) {
      for (let i = node.children.length - 1; i >= 0; i--) stack.push({ node: node.children[i], depth: row.depth + 1 });
    }
  }
  return rows;
}
