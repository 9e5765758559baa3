// Which rows of a long list a scroll view needs built: row heights (measured where known,
// estimated elsewhere) summed into offsets, and the rows that meet the visible band.
// Pure functions; no React.

// offsets[i] is the top of row i; offsets[n] the height of the whole list.
export function rowOffsets(count: number, heightOf: (index: number) => number): Float64Array {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + heightOf(i);
  return offsets;
}

// The first index i with offsets[i] > y, searched among 0..limit.
function firstOffsetAbove(offsets: Float64Array, y: number, limit: number): number {
  let lo = 0;
  let hi = limit;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Rows [start, end) that meet the band from top - overscan to top + height + overscan.
export function visibleRange(offsets: Float64Array, top: number, height: number, overscan: number): [number, number] {
  const count = offsets.length - 1;
  if (count === 0) return [0, 0];
  // The row holding the band's top (its bottom lies below it), the last row at the most.
  const start = Math.min(firstOffsetAbove(offsets, Math.max(0, top - overscan), count + 1) - 1, count - 1);
  // Every row whose top lies above the band's bottom.
  const bottom = top + height + overscan;
  let end = start + 1;
  while (end < count && offsets[end] < bottom) end++;
  return [start, end];
}
