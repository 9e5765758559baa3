import { describe, expect, it } from 'vitest';
import type { SelectionEntry } from '../types';
import { deselectCategory, extensionCategory, extensionColor, legendEntries } from './extensions';

const GREY = 'bg-gradient-to-br from-gray-400 to-gray-600';

describe('extensionColor and extensionCategory', () => {
  it.each([
    ['a.ts', 'bg-gradient-to-br from-blue-500 to-blue-700', '.ts'],
    ['B.TS', 'bg-gradient-to-br from-blue-500 to-blue-700', '.ts'],
    ['main.rs', 'bg-gradient-to-br from-orange-300 to-orange-500', '.rs'],
    ['x.tar.json', 'bg-gradient-to-br from-gray-700 to-gray-900', '.json'],
    ['README', GREY, '(no extension)'],
    ['Makefile', GREY, '(no extension)'],
    // No ".": the whole name is the colour key, but the legend has no extension for it.
    ['go', 'bg-gradient-to-br from-blue-400 to-blue-600', '(no extension)'],
    ['trailing.', GREY, '(no extension)'],
    ['.gitignore', GREY, '.gitignore'],
    ['x.constructor', GREY, '.constructor'],
  ])('%s', (name, color, category) => {
    expect(extensionColor(name)).toBe(color);
    expect(extensionCategory(name)).toBe(category);
  });
});

describe('legendEntries', () => {
  it('gives one entry per category, first tile colour, grey for no extension, sorted', () => {
    const tiles = ['a.ts', 'B.TS', 'README', 'go', 'Makefile', 'z.md'].map((name) => ({ name, color: extensionColor(name) }));
    // Locale-aware order puts "." before "(", unlike code-point order.
    expect(legendEntries(tiles)).toEqual([
      { category: '.md', color: 'bg-gradient-to-br from-blue-700 to-blue-900' },
      { category: '.ts', color: 'bg-gradient-to-br from-blue-500 to-blue-700' },
      { category: '(no extension)', color: GREY },
    ]);
  });

  it('keeps the grey swatch even when a "go" tile comes first', () => {
    expect(legendEntries([{ name: 'go', color: extensionColor('go') }])).toEqual([{ category: '(no extension)', color: GREY }]);
  });
});

describe('deselectCategory', () => {
  it('removes every entry of the category, loading ones included', () => {
    const entry = (name: string, extra: Partial<SelectionEntry> = {}): SelectionEntry => ({
      name, path: `/w/${name}`, children: null, is_directory: false, ...extra,
    });
    const selection = [entry('a.ts', { tokenCount: 3 }), entry('B.TS', { tokenCount: 4 }), entry('README', { tokenCount: 5 }),
      entry('c.ts', { isLoading: true }), entry('Makefile', { tokenCount: 0 })];
    expect(deselectCategory(selection, '.ts').map((e) => e.name)).toEqual(['README', 'Makefile']);
    expect(deselectCategory(selection, '(no extension)').map((e) => e.name)).toEqual(['a.ts', 'B.TS', 'c.ts']);
  });
});
