import { describe, expect, it } from 'vitest';
import { rowOffsets, visibleRange } from './virtualWindow';

describe('visibleRange', () => {
  // Ten rows of 10 px, the fourth 40 px high: tops 0,10,20,30,70,80,...
  const offsets = rowOffsets(10, (i) => (i === 3 ? 40 : 10));

  it.each([
    [0, 25, 0, [0, 3]],
    [35, 10, 0, [3, 4]], // inside the tall row
    [30, 40, 0, [3, 4]], // exactly the tall row
    [30, 41, 0, [3, 5]],
    [80, 1000, 0, [5, 10]],
    [40, 20, 15, [2, 5]],
    [500, 20, 0, [9, 10]], // scrolled past the end: the last row stays built
  ])('top %i height %i overscan %i', (top, height, overscan, range) => {
    expect(visibleRange(offsets, top, height, overscan)).toEqual(range);
  });

  it('gives nothing for an empty list', () => {
    expect(visibleRange(rowOffsets(0, () => 10), 0, 100, 50)).toEqual([0, 0]);
  });

  it('sums heights into offsets', () => {
    expect([...offsets.slice(0, 6)]).toEqual([0, 10, 20, 30, 70, 80]);
    expect(offsets[10]).toBe(130);
  });
});
