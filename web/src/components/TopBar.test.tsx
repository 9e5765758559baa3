import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import type { ApplicationSettings, SelectionEntry } from '../types';
import { TopBar } from './TopBar';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

const WS = '/home/ada/project';
const SETTINGS: ApplicationSettings = { schemaVersion: 1, appVersion: '0.1.8', treeOption: 'include-only-selected' };

const file = (name: string): SelectionEntry => ({
  name,
  path: `${WS}/${name}`,
  children: null,
  is_directory: false,
  tokenCount: 10,
  isLoading: false,
});
// A folder-group header that the Selection Summary's sort puts into the selection.
const header = (name: string): SelectionEntry => ({ name, path: `${WS}/${name}`, children: [], is_directory: true });

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
});
afterEach(() => {
  vi.useRealTimers();
});

function renderBar(selectedFiles: SelectionEntry[], more: Partial<Parameters<typeof TopBar>[0]> = {}) {
  const props = {
    selectedFiles,
    workspacePath: WS,
    handleClose: vi.fn(),
    onSettingsClick: vi.fn(),
    onQuickOpenClick: vi.fn(),
    settings: SETTINGS,
    ...more,
  };
  render(<TopBar {...props} />);
  return props;
}
const exportButton = () => screen.getByRole('button', { name: /Export Selection to Clipboard/ });
const mark = () =>
  screen.queryByTestId('export-spinner')
    ? 'spinner'
    : screen.queryByText('✓')
      ? 'check'
      : screen.queryByTestId('export-copy-icon')
        ? 'copy'
        : 'none';

// A copy that stays in flight until the test lets it finish.
function holdCopies() {
  const pending: (() => void)[] = [];
  core.handle('copy_files_with_tree_to_clipboard', () => new Promise<null>((resolve) => pending.push(() => resolve(null))));
  return async () => {
    await act(async () => pending.shift()!());
  };
}

describe('TopBar export', () => {
  it('is dimmed and sends nothing with an empty selection', async () => {
    renderBar([]);
    expect(exportButton()).toBeDisabled();
    expect(exportButton()).toHaveAttribute('title', 'No files selected');
    expect(exportButton()).toHaveClass('disabled:opacity-50', 'disabled:cursor-not-allowed');
    await userEvent.click(exportButton());
    expect(core.callsOf('copy_files_with_tree_to_clipboard')).toEqual([]);
  });

  it('with only folder headers in the selection sends nothing and shows nothing', async () => {
    const error = vi.spyOn(console, 'error');
    renderBar([header('src'), header('docs')]);
    expect(exportButton()).toHaveAttribute('title', 'Copy ⌘/Ctrl+C');
    await userEvent.click(exportButton());
    expect(core.callsOf('copy_files_with_tree_to_clipboard')).toEqual([]);
    expect(mark()).toBe('copy');
    expect(error).not.toHaveBeenCalled();
  });

  it('sends the files in selection order with the saved tree option, skipping headers', async () => {
    core.handle('copy_files_with_tree_to_clipboard', () => null);
    renderBar([header('src'), file('src/b.ts'), file('a.md'), header('lib'), file('lib/c.ts')]);
    await userEvent.click(exportButton());
    expect(core.callsOf('copy_files_with_tree_to_clipboard').map((c) => c.args)).toEqual([
      {
        dirPath: WS,
        selectedFilePaths: [`${WS}/src/b.ts`, `${WS}/a.md`, `${WS}/lib/c.ts`],
        treeOption: 'include-only-selected',
      },
    ]);
  });

  it('shows the spinner while copying, "✓" for 1,000 ms after, then the copy icon', async () => {
    vi.useFakeTimers();
    const finish = holdCopies();
    renderBar([file('a.md')]);
    fireEvent.click(exportButton());
    expect(mark()).toBe('spinner');
    expect(exportButton()).toBeDisabled();
    expect(exportButton()).toHaveAttribute('title', 'No files selected');
    await finish();
    expect(mark()).toBe('check');
    expect(exportButton()).toBeEnabled();
    act(() => vi.advanceTimersByTime(999));
    expect(mark()).toBe('check');
    act(() => vi.advanceTimersByTime(1));
    expect(mark()).toBe('copy');
  });

  it('an export started while "✓" shows runs on its own timer; the earlier one is not cancelled', async () => {
    vi.useFakeTimers();
    const finish = holdCopies();
    renderBar([file('a.md')]);
    fireEvent.click(exportButton());
    await finish();
    act(() => vi.advanceTimersByTime(600));
    fireEvent.click(exportButton()); // a second export while the "✓" shows
    expect(mark()).toBe('spinner');
    act(() => vi.advanceTimersByTime(400)); // the first timer ends the second export's spinner
    expect(mark()).toBe('copy');
    await finish();
    expect(mark()).toBe('check');
    act(() => vi.advanceTimersByTime(999));
    expect(mark()).toBe('check');
    act(() => vi.advanceTimersByTime(1));
    expect(mark()).toBe('copy');
    expect(core.callsOf('copy_files_with_tree_to_clipboard')).toHaveLength(2);
  });

  it('a rejected copy returns to the copy icon and logs nothing', async () => {
    const error = vi.spyOn(console, 'error');
    const log = vi.spyOn(console, 'log');
    core.handle('copy_files_with_tree_to_clipboard', () => {
      throw 'Failed to copy to clipboard: no display';
    });
    renderBar([file('a.md')]);
    await userEvent.click(exportButton());
    expect(core.callsOf('copy_files_with_tree_to_clipboard')).toHaveLength(1);
    expect(mark()).toBe('copy');
    expect(exportButton()).toBeEnabled();
    expect(error).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
  });

  it('binds no key to the export', async () => {
    core.handle('copy_files_with_tree_to_clipboard', () => null);
    renderBar([file('a.md')]);
    await userEvent.keyboard('{Control>}c{/Control}{Meta>}c{/Meta}');
    expect(core.callsOf('copy_files_with_tree_to_clipboard')).toEqual([]);
  });
});

describe('TopBar', () => {
  it('names the workspace and hands its buttons to the given handlers', async () => {
    const props = renderBar([], { workspacePath: '/home/ada/forklume' });
    expect(screen.getByText('forklume')).toBeInTheDocument();
    await userEvent.click(screen.getByTitle('Close directory'));
    await userEvent.click(screen.getByRole('button', { name: 'Quick Open' }));
    await userEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(props.handleClose).toHaveBeenCalledTimes(1);
    expect(props.onQuickOpenClick).toHaveBeenCalledTimes(1);
    expect(props.onSettingsClick).toHaveBeenCalledTimes(1);
  });
});
