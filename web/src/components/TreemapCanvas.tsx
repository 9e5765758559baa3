// The treemap's tiles painted on a canvas, for selections with more tiles than the page can
// keep as elements (tens of thousands of boxes take the web view seconds to lay out). Each
// tile looks as the element tiles do: its gradient classes' colours from top left to bottom
// right, 2 px rounded corners, a 2 px border of rgba(0,0,0,0.1), 90 % opacity under the
// pointer (eased in over 0.2 s); the pointer and clicks are mapped back to tiles.
import { memo, useLayoutEffect, useRef, type MouseEvent } from 'react';
import { tileAt, type PlacedTile } from '../logic/treemap';

export interface TreemapCanvasProps {
  placed: PlacedTile[];
  // The tile the pointer entered (null when it left every tile), with the pointer event.
  onTileEnter: (tile: PlacedTile | null, event: MouseEvent<HTMLCanvasElement>) => void;
  onTileClick: (tile: PlacedTile) => void;
}

const RADIUS = 2;
const BORDER = 2;
const BORDER_COLOR = 'rgba(0,0,0,0.1)';
// Below this size in px a tile is all border, and its gradient spans a pixel or two: it is
// filled with the gradient's middle colour, as a plain rectangle whose opacity is the share
// of it that its rounded shape covers (what antialiasing shows of so small a shape), batched
// with the tiles of the same colour and share. Curved outlines by the ten thousand take the
// canvas seconds; rectangles do not.
const SMALL_TILE = 2 * BORDER;
const COVER_STEPS = 16;

// The share of a w x h rectangle that its rounded shape covers: the radius shrinks with the
// tile as the style sheet's does (to half the shorter side at most).
function roundedCover(w: number, h: number): number {
  const r = RADIUS * Math.min(1, w / (2 * RADIUS), h / (2 * RADIUS));
  return 1 - ((4 - Math.PI) * r * r) / (w * h);
}
const HOVER_MS = 200;

interface Colors {
  from: string;
  mid: string;
  to: string;
}

// The colours the style sheet gives a gradient class string (from-*, to-*), and their middle
// mixed as the style sheet's gradients mix (in Oklab).
const colorCache = new Map<string, Colors>();
function colorsOf(className: string, host: HTMLElement): Colors {
  let colors = colorCache.get(className);
  if (colors) return colors;
  const probe = document.createElement('div');
  probe.className = className;
  probe.style.display = 'none';
  host.appendChild(probe);
  const style = getComputedStyle(probe);
  const from = style.getPropertyValue('--tw-gradient-from').trim() || 'gray';
  const to = style.getPropertyValue('--tw-gradient-to').trim() || from;
  probe.style.backgroundColor = `color-mix(in oklab, ${from}, ${to})`;
  const mid = getComputedStyle(probe).backgroundColor || from;
  probe.remove();
  colors = { from, mid, to };
  colorCache.set(className, colors);
  return colors;
}

function prepare(canvas: HTMLCanvasElement): { ctx: CanvasRenderingContext2D; width: number; height: number } | null {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const pixelsWide = Math.round(width * ratio);
  const pixelsHigh = Math.round(height * ratio);
  if (canvas.width !== pixelsWide) canvas.width = pixelsWide;
  if (canvas.height !== pixelsHigh) canvas.height = pixelsHigh;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return { ctx, width, height };
}

function drawTiles(canvas: HTMLCanvasElement, placed: readonly PlacedTile[]) {
  const prepared = prepare(canvas);
  if (!prepared) return;
  const { ctx, width, height } = prepared;
  const small = new Map<string, Path2D>();
  const borders = new Path2D();
  for (const tile of placed) {
    const x = (tile.x / 100) * width;
    const y = (tile.y / 100) * height;
    const w = (tile.width / 100) * width;
    const h = (tile.height / 100) * height;
    if (w < SMALL_TILE || h < SMALL_TILE) {
      const cover = Math.round(roundedCover(w, h) * COVER_STEPS);
      const key = `${cover} ${tile.item.color}`;
      let path = small.get(key);
      if (!path) small.set(key, (path = new Path2D()));
      path.rect(x, y, w, h);
      continue;
    }
    borders.roundRect(x, y, w, h, RADIUS);
    borders.rect(x + BORDER, y + BORDER, w - 2 * BORDER, h - 2 * BORDER);
    // "To bottom right": the 0 % and 100 % lines pass through the top left and bottom right
    // corners, at right angles to the line from the centre along (h, w).
    const colors = colorsOf(tile.item.color, canvas);
    const reach = (w * h) / Math.hypot(w, h);
    const ux = h / Math.hypot(w, h);
    const uy = w / Math.hypot(w, h);
    const cx = x + w / 2;
    const cy = y + h / 2;
    const gradient = ctx.createLinearGradient(cx - ux * reach, cy - uy * reach, cx + ux * reach, cy + uy * reach);
    gradient.addColorStop(0, colors.from);
    gradient.addColorStop(0.5, colors.mid);
    gradient.addColorStop(1, colors.to);
    ctx.fillStyle = gradient;
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, RADIUS);
    ctx.fill();
  }
  ctx.fillStyle = BORDER_COLOR;
  ctx.fill(borders, 'evenodd');
  for (const [key, path] of small) {
    const space = key.indexOf(' ');
    ctx.globalAlpha = Number(key.slice(0, space)) / COVER_STEPS;
    ctx.fillStyle = colorsOf(key.slice(space + 1), canvas).mid;
    ctx.fill(path);
    // All border: the border colour over the whole tile.
    ctx.fillStyle = BORDER_COLOR;
    ctx.fill(path);
  }
  ctx.globalAlpha = 1;
}

// CSS "ease", cubic-bezier(0.25, 0.1, 0.25, 1), solved for the time fraction t.
function ease(t: number): number {
  const bezier = (a: number, b: number, s: number) => 3 * a * s * (1 - s) ** 2 + 3 * b * s * s * (1 - s) + s ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 20; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(0.25, 0.25, mid) < t) lo = mid;
    else hi = mid;
  }
  return bezier(0.1, 1, (lo + hi) / 2);
}

export const TreemapCanvas = memo(function TreemapCanvas({ placed, onTileEnter, onTileClick }: TreemapCanvasProps) {
  const baseRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  // The tile under the pointer and the one fading back, each with its fade's start time.
  const pointer = useRef<{ tile: PlacedTile | null; since: number; previous: PlacedTile | null }>({ tile: null, since: 0, previous: null });
  const frame = useRef(0);

  // Opacity 0.9 over the area's background: the area's colour laid over the tile at 10 %.
  const drawOverlay = () => {
    const overlay = overlayRef.current;
    if (!overlay) return;
    const prepared = prepare(overlay);
    if (!prepared) return;
    const { ctx, width, height } = prepared;
    const area = overlay.parentElement?.parentElement;
    const background = area ? getComputedStyle(area).backgroundColor : 'black';
    const { tile, since, previous } = pointer.current;
    const progress = Math.min(1, (performance.now() - since) / HOVER_MS);
    const paint = (t: PlacedTile, alpha: number) => {
      ctx.globalAlpha = alpha;
      ctx.fillStyle = background;
      ctx.beginPath();
      ctx.roundRect((t.x / 100) * width, (t.y / 100) * height, (t.width / 100) * width, (t.height / 100) * height, RADIUS);
      ctx.fill();
    };
    if (tile) paint(tile, 0.1 * ease(progress));
    if (previous && previous !== tile) paint(previous, 0.1 * (1 - ease(progress)));
    ctx.globalAlpha = 1;
    frame.current = progress < 1 ? requestAnimationFrame(drawOverlay) : 0;
  };

  // Painted before the frame that shows the new tiles.
  useLayoutEffect(() => {
    const base = baseRef.current;
    if (!base) return;
    pointer.current = { tile: null, since: 0, previous: null };
    let drawn = '';
    const draw = () => {
      const size = `${base.clientWidth} ${base.clientHeight} ${window.devicePixelRatio}`;
      if (size === drawn) return;
      drawn = size;
      drawTiles(base, placed);
      drawOverlay();
    };
    draw();
    const observer = new ResizeObserver(draw);
    observer.observe(base);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placed]);

  const tileUnder = (event: MouseEvent<HTMLCanvasElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return null;
    return tileAt(placed, ((event.clientX - box.left) / box.width) * 100, ((event.clientY - box.top) / box.height) * 100);
  };
  const moveTo = (tile: PlacedTile | null, event: MouseEvent<HTMLCanvasElement>) => {
    if (tile === pointer.current.tile) return;
    pointer.current = { tile, since: performance.now(), previous: pointer.current.tile };
    cancelAnimationFrame(frame.current);
    drawOverlay();
    onTileEnter(tile, event);
  };

  return (
    <>
      <canvas
        ref={baseRef}
        role="img"
        aria-label="Token Size Treemap"
        className="absolute inset-0 w-full h-full cursor-pointer"
        onMouseMove={(event) => moveTo(tileUnder(event), event)}
        onMouseLeave={(event) => moveTo(null, event)}
        onClick={(event) => {
          const tile = tileUnder(event);
          if (tile) onTileClick(tile);
        }}
      />
      <canvas ref={overlayRef} className="absolute inset-0 w-full h-full pointer-events-none" />
    </>
  );
});
