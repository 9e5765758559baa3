import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetFakeCore, type FakeCore } from '../test/fakeCore';
import { expectUncaught } from '../test/uncaught';
import { UpdateBanner } from './UpdateBanner';

vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);

const UPDATE = { rid: 3, currentVersion: '0.1.8', version: '0.2.0', date: null, body: '', rawJson: {} };

let core: FakeCore;
beforeEach(() => {
  core = resetFakeCore();
});

describe('UpdateBanner', () => {
  it('shows nothing when no newer release is published', async () => {
    core.handle('plugin:updater|check', () => null);
    const { container } = render(<UpdateBanner />);
    await waitFor(() => expect(core.callsOf('plugin:updater|check')).toHaveLength(1));
    expect(container).toBeEmptyDOMElement();
  });

  it('leaves a failing check uncaught and shows nothing', async () => {
    const uncaught = expectUncaught();
    try {
      core.handle('plugin:updater|check', () => {
        throw 'Failed to download the release manifest: Could not resolve host: releases.forklume.app';
      });
      const { container } = render(<UpdateBanner />);
      await waitFor(() => expect(uncaught.failures).toHaveLength(1));
      expect(uncaught.failures[0]).toBe('Failed to download the release manifest: Could not resolve host: releases.forklume.app');
      expect(container).toBeEmptyDOMElement();
    } finally {
      uncaught.restore();
    }
  });

  it('checks again each time it is shown', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    render(<UpdateBanner />).unmount();
    render(<UpdateBanner />);
    expect(await screen.findByText('An update is available! ✨')).toBeInTheDocument();
    expect(core.callsOf('plugin:updater|check')).toHaveLength(2);
  });

  it('"Update Now" checks again and goes straight to the download, without the first question', async () => {
    core.handle('plugin:updater|check', () => UPDATE);
    core.handle('plugin:updater|download_and_install', () => null);
    core.handle('plugin:dialog|confirm', () => false);
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    render(<UpdateBanner />);
    await userEvent.click(await screen.findByRole('button', { name: 'Update Now' }));
    await waitFor(() => expect(alert).toHaveBeenCalled());
    expect(core.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(core.callsOf('plugin:updater|download_and_install').map((c) => c.args)).toEqual([{ rid: 3 }]);
    expect(core.callsOf('plugin:dialog|confirm').map((c) => c.args.title)).toEqual(['Restart Required']);
    expect(alert).toHaveBeenCalledWith('Update installed. Please restart the application later to apply the changes.');
  });
});
