import { describe, expect, it, vi } from 'vitest';
import { formatTokenCount, normalizeError, pathBaseName } from './format';

describe('format', () => {
  it.each([
    [1234, '~1.23k'],
    [999, '~1.00k'],
    [0, '~0.00k'],
    [12345678, '~12345.68k'],
    [-1500, '~1.50k'],
  ])('formatTokenCount(%i) is %s', (n, text) => expect(formatTokenCount(n)).toBe(text));

  it.each([
    ['/w/proj', 'proj'],
    ['C:\\w\\proj', 'proj'],
    ['proj', 'proj'],
    ['/w/proj/', ''],
  ])('pathBaseName(%s) is %s', (path, base) => expect(pathBaseName(path)).toBe(base));

  it.each([
    ['the ApiError of open_workspace', { code: 'file_tree_error', message: 'Failed to read directory: /w' }, { code: 'file_tree_error', message: 'Failed to read directory: /w' }],
    ['an error object', new Error('boom'), { code: 'unknown_error', message: 'boom' }],
    ['the plain text other commands reject with', 'Failed to read file: /w/a', { code: 'unknown_error', message: 'Unknown error' }],
    ['null', null, { code: 'unknown_error', message: 'Unknown error' }],
  ])('normalizeError of %s', (_, raw, expected) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(normalizeError(raw)).toEqual(expected);
    expect(error).toHaveBeenCalledWith(raw);
  });
});
