import type { UiError } from '../types';

// "~" + |n| / 1000 with two decimals + "k": 1234 -> ~1.23k, 0 -> ~0.00k.
export function formatTokenCount(n: number): string {
  return `~${(Math.abs(n) / 1000).toFixed(2)}k`;
}

// The text after the last "/" or "\"; the whole text when it holds neither.
export function pathBaseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

// Turns whatever a call rejected with into a UiError, after logging the raw error.
// The core rejects `open_workspace` with { code, message } and every other command with a
// plain text, which carries no message the page could show.
export function normalizeError(error: unknown): UiError {
  console.error(error);
  if (isObject(error) && typeof error.code === 'string' && typeof error.message === 'string') {
    return fromInternal(error as { code: string; message: string });
  }
  if (error instanceof Error) return { code: 'unknown_error', message: error.message };
  return { code: 'unknown_error', message: 'Unknown error' };
}

export function fromInternal(obj: { code: string; message: string }): UiError {
  return { code: obj.code, message: obj.message };
}
