// Builds only the rows of a long list that meet its scroll view (plus one view height above
// and below); short lists are built whole. Rows are measured once built, so wrapped names
// and taller headers keep their place; unbuilt rows count with an estimate.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { rowOffsets, visibleRange } from '../logic/virtualWindow';

// Lists up to this many rows are built whole.
export const VIRTUAL_ROWS_FROM = 200;

export interface VirtualRows {
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
}

export function useVirtualRows<T>(
  rows: readonly T[],
  keyOf: (row: T) => string,
  estimate: (row: T) => number,
  scrollRef: RefObject<HTMLElement | null>,
  listRef: RefObject<HTMLElement | null>,
): VirtualRows {
  const virtual = rows.length > VIRTUAL_ROWS_FROM;
  const sizes = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0, width: 0 });

  useEffect(() => {
    const el = scrollRef.current;
    if (!el || !virtual) return;
    const update = () => setView({ top: el.scrollTop, height: el.clientHeight, width: el.clientWidth });
    update();
    el.addEventListener('scroll', update, { passive: true });
    const observer = new ResizeObserver(update);
    observer.observe(el);
    return () => {
      el.removeEventListener('scroll', update);
      observer.disconnect();
    };
  }, [scrollRef, virtual]);

  const offsets = useMemo(
    () => (virtual ? rowOffsets(rows.length, (i) => sizes.current.get(keyOf(rows[i])) ?? estimate(rows[i])) : null),
    // `measured` changes when a built row's height differs from what was counted for it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [rows, virtual, measured],
  );

  const [start, end] = offsets ? visibleRange(offsets, view.top, view.height, view.height) : [0, rows.length];

  // Measure the built rows; a row above the view that turns out taller or shorter moves
  // the scroll position by the difference, so what is in view stays put.
  useLayoutEffect(() => {
    const list = listRef.current;
    const scroller = scrollRef.current;
    if (!offsets || !list || !scroller) return;
    let changed = false;
    let shift = 0;
    for (const child of list.children) {
      const index = Number((child as HTMLElement).dataset.row);
      if (!Number.isInteger(index) || index >= rows.length) continue;
      const height = (child as HTMLElement).offsetHeight;
      const counted = offsets[index + 1] - offsets[index];
      if (Math.abs(height - counted) < 0.5) continue;
      sizes.current.set(keyOf(rows[index]), height);
      changed = true;
      if (offsets[index + 1] <= view.top) shift += height - counted;
    }
    if (shift !== 0) scroller.scrollTop += shift;
    if (changed) setMeasured((n) => n + 1);
  });

  if (!offsets) return { start: 0, end: rows.length, padTop: 0, padBottom: 0 };
  return { start, end, padTop: offsets[start], padBottom: offsets[rows.length] - offsets[end] };
}
