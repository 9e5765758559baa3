import { describe, expect, it, vi } from 'vitest';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { collectFolderPaths } from '../logic/tree';
import { flatTree, makeTree } from '../test/trees';
import type { SelectionEntry } from '../types';
import { FileTreeView } from './FileTreeView';

const noop = () => {};

describe('FileTreeView', () => {
  it('builds only the rows near the view and keeps the list at its full height', () => {
    const tree = [flatTree('/w', 99)];
    const { container } = render(
      <FileTreeView nodes={tree} expandedFolders={new Set(['/w'])} selectedFiles={[]} handleFileSelect={noop} onFoldersExpandedOrCollapsed={noop} />,
    );
    const list = container.firstElementChild as HTMLElement;
    const rows = list.querySelectorAll('.file-row');
    // jsdom has no layout: the view is the window's height (768 px) at 20 px a row, plus 20 below.
    expect(rows.length).toBe(Math.ceil(768 / 20) + 20);
    expect(rows.length).toBeLessThan(100);
    expect(list.style.paddingTop).toBe('0px');
    expect(list.style.paddingBottom).toBe(`${(100 - rows.length) * 20}px`);
  });

  it('draws the four cells: chevron, checkbox state, name, and the count or loader of a file', async () => {
    const tree = [makeTree('/w', { a: { '1.txt': null, '2.txt': null }, '3.txt': null, '4.txt': null })];
    const selection: SelectionEntry[] = [
      { ...tree[0].children![0].children![0], tokenCount: 0, isLoading: false },
      { ...tree[0].children![1], isLoading: true },
    ];
    const select = vi.fn();
    const toggle = vi.fn();
    render(
      <FileTreeView nodes={tree} expandedFolders={new Set(collectFolderPaths(tree))} selectedFiles={selection} handleFileSelect={select} onFoldersExpandedOrCollapsed={toggle} />,
    );
    const row = (name: string) => screen.getByText(name).closest('.file-row') as HTMLElement;
    expect(within(row('1.txt')).getByText('0 tokens')).toBeInTheDocument();
    expect(within(row('3.txt')).getByLabelText('Counting tokens')).toBeInTheDocument();
    expect(row('4.txt').children[3].textContent).toBe('');
    expect(within(row('a')).getByRole('checkbox')).toHaveAttribute('aria-checked', 'mixed');
    expect(within(row('w')).getByRole('checkbox')).toHaveAttribute('aria-checked', 'mixed');
    expect(row('a').children).toHaveLength(3);
    // The checkbox ticks (folders too) and stops there; the folder's name and chevron open or close it.
    await userEvent.click(within(row('a')).getByRole('checkbox'));
    expect(select).toHaveBeenCalledWith(tree[0].children![0]);
    expect(toggle).not.toHaveBeenCalled();
    await userEvent.click(screen.getByText('a'));
    await userEvent.click(row('a').children[0] as HTMLElement);
    expect(toggle.mock.calls.map(([s]) => [...s])).toEqual([
      ['/w'],
      ['/w'],
    ]);
    await userEvent.click(screen.getByText('4.txt'));
    expect(select).toHaveBeenLastCalledWith(tree[0].children![2]);
  });
});
