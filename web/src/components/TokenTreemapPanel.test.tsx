import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import type { SelectionEntry } from '../types';
import { TokenTreemapPanel } from './TokenTreemapPanel';

function file(name: string, tokenCount?: number): SelectionEntry {
  return { name, path: `/w/p/${name}`, children: null, is_directory: false, tokenCount, isLoading: tokenCount === undefined };
}

// The panel with the selection held as AppRoot holds it; `changes` records every new selection.
function renderPanel(initial: SelectionEntry[], totalTokens: number) {
  const changes: SelectionEntry[][] = [];
  function Host() {
    const [selectedFiles, setSelectedFiles] = useState(initial);
    const set = (files: SelectionEntry[]) => {
      changes.push(files);
      setSelectedFiles(files);
    };
    return <TokenTreemapPanel selectedFiles={selectedFiles} setSelectedFiles={set} totalTokens={totalTokens} className="flex-1" />;
  }
  render(<Host />);
  return { changes, names: () => changes.at(-1)!.map((e) => e.name) };
}

const tile = (name: string) => screen.getByRole('button', { name });
const box = (el: HTMLElement) => [el.style.left, el.style.top, el.style.width, el.style.height];

describe('TokenTreemapPanel', () => {
  it('places the tiles in percent of the square', () => {
    renderPanel([file('small.c', 25), file('big.c', 75), file('wait.c')], 100);
    expect(box(tile('big.c'))).toEqual(['0%', '0%', '100%', '75%']);
    expect(box(tile('small.c'))).toEqual(['0%', '75%', '100%', '25%']);
    expect(screen.queryByRole('button', { name: 'wait.c' })).toBeNull();
    expect(tile('big.c')).toHaveClass('bg-gradient-to-br', 'from-gray-500', 'to-gray-700', 'rounded-xs');
  });

  it('shows the empty text without tiles', () => {
    renderPanel([file('a.ts', 0), file('b.ts')], 0);
    expect(screen.getByText('No files selected or token data available')).toHaveClass('text-gray-400');
  });

  it('shows the hover box where the pointer entered, and clears it on leaving', () => {
    renderPanel([file('x.ts', 123), file('y.ts', 877)], 1000);
    fireEvent.mouseEnter(tile('x.ts'), { clientX: 40, clientY: 50 });
    const name = screen.getByText('x.ts', { selector: '.font-bold' });
    const hoverBox = name.parentElement!;
    expect([...hoverBox.children].map((line) => line.textContent)).toEqual(['x.ts', 'Tokens: ~0.12k', '% of Total: 12.3%', '/w/p/x.ts']);
    expect([hoverBox.style.left, hoverBox.style.top]).toEqual(['50px', '60px']);
    fireEvent.mouseLeave(tile('x.ts'));
    expect(screen.queryByText('Tokens: ~0.12k')).toBeNull();
  });

  it('deselects a tile from its popover, which hides the hover box and closes on a press outside', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { names } = renderPanel([file('a.ts', 60), file('b.md', 40)], 100);
    fireEvent.mouseEnter(tile('a.ts'), { clientX: 5, clientY: 5 });
    await userEvent.click(tile('a.ts'));
    expect(screen.getByText('~0.06k tokens')).toBeInTheDocument();
    expect(screen.queryByText(/^Tokens:/)).toBeNull();
    await userEvent.click(screen.getByText('Legend:'));
    expect(screen.queryByText('~0.06k tokens')).toBeNull();

    await userEvent.click(tile('b.md'));
    await userEvent.click(screen.getByRole('button', { name: 'Deselect' }));
    expect(names()).toEqual(['a.ts']);
    expect(log).toHaveBeenCalledWith('deselecting', expect.objectContaining({ path: '/w/p/b.md', tokenCount: 40 }));
    expect(screen.queryByRole('button', { name: 'Deselect' })).toBeNull();
  });

  it('forgets an open popover whose file left the selection by another road', async () => {
    const a = file('a.ts', 60);
    const b = file('b.md', 40);
    const panel = (files: SelectionEntry[], total: number) => (
      <TokenTreemapPanel selectedFiles={files} setSelectedFiles={() => {}} totalTokens={total} />
    );
    const { rerender } = render(panel([a, b], 100));
    await userEvent.click(tile('a.ts'));
    expect(screen.getByRole('button', { name: 'Deselect' })).toBeInTheDocument();
    // A "remove" event from disk takes the file away, then the user ticks it again.
    rerender(panel([b], 40));
    rerender(panel([b, a], 100));
    expect(screen.queryByRole('button', { name: 'Deselect' })).toBeNull();
  });

  it('lists the categories of the tiles, "(no extension)" grey', () => {
    renderPanel([file('a.ts', 5), file('B.TS', 4), file('go', 9), file('README', 3), file('Makefile', 2)], 23);
    const entries = screen.getByText('Legend:').parentElement!.querySelectorAll('button');
    expect([...entries].map((b) => b.textContent)).toEqual(['.ts', '(no extension)']);
    expect(entries[0].firstElementChild).toHaveClass('from-blue-500', 'to-blue-700');
    expect(entries[1].firstElementChild).toHaveClass('from-gray-400', 'to-gray-600');
    // The go tile itself keeps the colour of Go.
    expect(tile('go')).toHaveClass('from-blue-400', 'to-blue-600');
  });

  it('deselects a whole category, files still counting included; the popover stays open on a press outside', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { names } = renderPanel([file('a.ts', 5), file('B.TS', 4), file('README', 3), file('c.ts')], 12);
    await userEvent.click(screen.getByRole('button', { name: '.ts' }));
    expect(screen.getByText('.ts files')).toBeInTheDocument();
    await userEvent.click(screen.getByText('Legend:'));
    await userEvent.click(screen.getByRole('button', { name: '(no extension)' }));
    expect(screen.getByText('Files (No Extension)')).toBeInTheDocument();
    expect(screen.getByText('.ts files')).toBeInTheDocument();

    await userEvent.click(screen.getByRole('button', { name: 'Deselect all (.ts)' }));
    expect(names()).toEqual(['README']);
    expect(log).toHaveBeenCalledWith('deselecting category', '.ts');
    expect(screen.queryByText('.ts files')).toBeNull();
  });
});
