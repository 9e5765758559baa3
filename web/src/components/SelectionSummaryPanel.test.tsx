import { describe, expect, it, vi } from 'vitest';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { SelectionEntry } from '../types';
import { SelectionSummaryPanel } from './SelectionSummaryPanel';

function file(path: string, tokenCount?: number): SelectionEntry {
  return { name: path.slice(path.lastIndexOf('/') + 1), path, children: null, is_directory: false, tokenCount, isLoading: tokenCount === undefined };
}

const A = file('/w/p/a.txt', 100);
const X = file('/w/p/src/x.c', 300);
const Y = file('/w/p/src/ui/y.c', 600);

function renderPanel(selectedFiles: SelectionEntry[], totalTokens: number) {
  const onDeselect = vi.fn();
  const onSorted = vi.fn();
  const props = { dir: '/w/p', groupByDirectory: true, onDeselect, onSorted };
  const view = render(<SelectionSummaryPanel selectedFiles={selectedFiles} totalTokens={totalTokens} {...props} />);
  const rerender = (files: SelectionEntry[]) =>
    view.rerender(<SelectionSummaryPanel selectedFiles={files} totalTokens={totalTokens} {...props} />);
  return { onDeselect, onSorted, rerender };
}

// Each row as its text: the row's deselect button names it.
function rowTexts(): string[] {
  return screen.getAllByRole('button', { name: /^Deselect / }).map((button) => button.parentElement!.parentElement!.textContent!);
}
function rowOf(name: string): HTMLElement {
  return screen.getByRole('button', { name: `Deselect ${name}` }).parentElement!.parentElement!;
}

describe('SelectionSummaryPanel', () => {
  it('shows the groups with their sums and shares', () => {
    renderPanel([A, X, Y], 1000);
    expect(rowTexts()).toEqual([
      'root/~0.10k (10%)',
      'a.txt~0.10k (10%)',
      'src/~0.30k (30%)',
      'x.c~0.30k (30%)',
      'src / ui/~0.60k (60%)',
      'y.c~0.60k (60%)',
    ]);
    expect(rowOf('root')).toHaveClass('flex', 'justify-between', 'py-1', 'px-2', 'mr-4', 'rounded', 'border-t-1', 'bg-gray-700', 'mt-2');
    expect(rowOf('a.txt')).toHaveClass('border-l-1', 'border-r-1', 'bg-gray-800');
    expect(rowOf('a.txt')).not.toHaveClass('border-b-1');
    expect(rowOf('y.c')).toHaveClass('border-b-1');
  });

  it('shows no count for a file still counting, and no percents at a total of 0', () => {
    renderPanel([file('/w/p/a.txt', 0), file('/w/p/src/x.c')], 0);
    expect(rowTexts()).toEqual(['root/~0.00k (0%)', 'a.txt~0.00k', 'src/~0.00k (0%)', 'x.c']);
  });

  it('hands the row entry to onDeselect', async () => {
    const { onDeselect } = renderPanel([A, X, Y], 1000);
    await userEvent.click(screen.getByRole('button', { name: 'Deselect src / ui' }));
    expect(onDeselect).toHaveBeenLastCalledWith(expect.objectContaining({ path: 'src/ui_header', is_directory: true }));
    await userEvent.click(screen.getByRole('button', { name: 'Deselect x.c' }));
    expect(onDeselect).toHaveBeenLastCalledWith(X);
  });

  it('sorts ascending first, then descending, from the selection with its headers', async () => {
    const { onSorted, rerender } = renderPanel([A, X, Y], 1000);
    const sort = screen.getByRole('button', { name: 'Sort by tokens' });
    expect(sort.querySelector('.lucide-arrow-down-0-1')).not.toBeNull();
    await userEvent.click(sort);
    const first: SelectionEntry[] = onSorted.mock.calls[0][0];
    expect(first.map((e) => e.path)).toEqual(['/_header', A.path, 'src_header', X.path, 'src/ui_header', Y.path]);
    expect(sort.querySelector('.lucide-arrow-up-0-1')).not.toBeNull();
    // The headers in the selection are not drawn twice.
    rerender(first);
    expect(rowTexts()).toHaveLength(6);
    await userEvent.click(sort);
    expect(onSorted.mock.calls[1][0].map((e: SelectionEntry) => e.path)).toEqual([
      'src/ui_header', Y.path, 'src_header', X.path, '/_header', A.path,
    ]);
  });

  it('shows only the headers while collapsed, and still sorts', async () => {
    const { onSorted } = renderPanel([A, X, Y], 1000);
    const toggle = screen.getByRole('button', { name: 'Collapse All Folders' });
    expect(toggle).toHaveAttribute('data-tooltip-id', 'expand-collapse');
    expect(toggle).toHaveAttribute('data-tooltip-content', 'Collapse All Folders');
    await userEvent.click(toggle);
    expect(rowTexts()).toEqual(['root/~0.10k (10%)', 'src/~0.30k (30%)', 'src / ui/~0.60k (60%)']);
    expect(rowOf('src / ui')).toHaveClass('border-b-1');
    expect(screen.getByRole('button', { name: 'Expand All Folders' })).toHaveAttribute('data-tooltip-content', 'Expand All Folders');
    await userEvent.click(screen.getByRole('button', { name: 'Sort by tokens' }));
    expect(onSorted).toHaveBeenCalledTimes(1);
  });

  it('draws the heading with the totals line', () => {
    renderPanel([A, X, Y], 1000);
    const heading = screen.getByRole('heading', { name: 'Selection Summary' });
    expect(within(heading.parentElement!).getByText(/files selected/)).toBeInTheDocument();
  });
});
