import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import type { ApplicationSettings } from '../types';
import { SettingsDialog } from './SettingsDialog';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

const SETTINGS: ApplicationSettings = { schemaVersion: 1, appVersion: '0.1.8', treeOption: 'include' };

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
});

function renderDialog(settings: ApplicationSettings = SETTINGS) {
  const onClose = vi.fn();
  const onSave = vi.fn();
  const view = render(<SettingsDialog settings={settings} onClose={onClose} onSave={onSave} />);
  return { onClose, onSave, ...view };
}
const radio = (label: string) => screen.getByRole('radio', { name: label });

describe('SettingsDialog version', () => {
  it('shows the update link and the badge once the version has arrived, asking anew at each opening', async () => {
    let answer!: (v: string) => void;
    core.handle('plugin:app|version', () => new Promise<string>((resolve) => (answer = resolve)));
    const first = renderDialog();
    expect(screen.getByRole('heading', { name: 'Application Settings' })).toBeInTheDocument();
    expect(screen.queryByText('Check for Updates')).toBeNull();
    answer('0.1.8');
    expect(await screen.findByText('v0.1.8')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Check for Updates' })).toBeInTheDocument();
    first.unmount();

    core.handle('plugin:app|version', () => '0.1.8');
    renderDialog();
    await screen.findByText('v0.1.8');
    expect(core.callsOf('plugin:app|version')).toHaveLength(2);
  });

  it('without a version shows only the heading and logs the failure alone', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    core.handle('plugin:app|version', () => {
      throw 'app.version not allowed';
    });
    renderDialog();
    await waitFor(() => expect(error).toHaveBeenCalledWith('app.version not allowed'));
    expect(error).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Check for Updates')).toBeNull();
    expect(screen.queryByText(/^v/)).toBeNull();
  });

  it('"Check for Updates" runs the update flow with its first question', async () => {
    core.handle('plugin:updater|check', () => ({ rid: 1, currentVersion: '0.1.8', version: '0.2.0', date: null, body: 'x', rawJson: {} }));
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
    renderDialog();
    await userEvent.click(await screen.findByRole('button', { name: 'Check for Updates' }));
    await waitFor(() => expect(core.callsOf('plugin:dialog|confirm')).toHaveLength(1));
    expect(core.callsOf('plugin:dialog|confirm')[0].args.title).toBe('Update Found');
  });

  it('a refused check ends with the failed-check alert', async () => {
    core.handle('plugin:updater|check', () => {
      throw 'The updater is not available in this build';
    });
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderDialog();
    await userEvent.click(await screen.findByRole('button', { name: 'Check for Updates' }));
    await waitFor(() =>
      expect(alert).toHaveBeenCalledWith('Failed to check for updates: The updater is not available in this build'),
    );
  });
});

describe('SettingsDialog tree options', () => {
  it('offers the three options of the group "treeOption", the stored one checked', () => {
    renderDialog({ ...SETTINGS, treeOption: 'include-only-selected' });
    const options = screen.getAllByRole('radio').map((r) => [r.id, r.getAttribute('name'), (r as HTMLInputElement).value]);
    expect(options).toEqual([
      ['tree-include', 'treeOption', 'include'],
      ['tree-include-selected', 'treeOption', 'include-only-selected'],
      ['tree-do-not-include', 'treeOption', 'do-not-include'],
    ]);
    expect(radio('Include full file tree')).not.toBeChecked();
    expect(radio('Include only selected files in tree')).toBeChecked();
    expect(radio('Do not include file tree')).not.toBeChecked();
    expect(screen.getByRole('heading', { name: 'File Tree Options' })).toBeInTheDocument();
  });

  it('checks no radio for a stored value that is none of the three; choosing one saves it', async () => {
    const stored = { schemaVersion: 3, appVersion: '0.0.9', treeOption: 'Include' };
    const { onSave } = renderDialog(stored);
    expect(screen.getAllByRole('radio').filter((r) => (r as HTMLInputElement).checked)).toEqual([]);
    await userEvent.click(radio('Do not include file tree'));
    expect(onSave).toHaveBeenCalledWith({ schemaVersion: 3, appVersion: '0.0.9', treeOption: 'do-not-include' });
    expect(onSave.mock.calls[0][0]).not.toBe(stored);
    expect(stored.treeOption).toBe('Include');
  });
});

describe('SettingsDialog closing', () => {
  it('closes only through "Close": not by a click on the layer, not by a key', async () => {
    const { onClose, container } = renderDialog();
    await userEvent.click(container.firstElementChild as HTMLElement);
    await userEvent.keyboard('{Escape}');
    expect(onClose).not.toHaveBeenCalled();
    expect(container.firstElementChild).toHaveClass('fixed', 'inset-0', 'bg-black/50');
    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
