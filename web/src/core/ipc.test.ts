import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, Store } from './ipc';

function answer(status: number, body: string) {
  const fetchMock = vi.fn(async () => new Response(body, { status }));
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

afterEach(() => vi.unstubAllGlobals());

describe('invoke', () => {
  it('posts the JSON payload to the call path of the command', async () => {
    const fetchMock = answer(200, '{"treeOption":"include"}');
    await expect(invoke('update_application_settings', { settings: { a: 1 } })).resolves.toEqual({
      treeOption: 'include',
    });
    expect(fetchMock).toHaveBeenCalledWith('forklume://localhost/ipc/update_application_settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"settings":{"a":1}}',
    });
  });

  it('percent-encodes plug-in command names and sends {} without arguments', async () => {
    const fetchMock = answer(200, 'null');
    await expect(invoke('plugin:store|get')).resolves.toBeNull();
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('forklume://localhost/ipc/plugin%3Astore%7Cget');
    expect(init.body).toBe('{}');
  });

  it.each([
    [400, '"Command nope not found"', 'Command nope not found'],
    [400, '{"code":"file_tree_error","message":"x"}', { code: 'file_tree_error', message: 'x' }],
    [403, 'Refused: not JSON', 'Refused: not JSON'],
    [500, '', null],
  ])('rejects a %i answer with its body', async (status, body, expected) => {
    answer(status, body);
    await expect(invoke('nope')).rejects.toEqual(expected);
  });

  it('resolves an empty 2xx body as null', async () => {
    answer(200, '');
    await expect(invoke('close_workspace')).resolves.toBeNull();
  });
});

describe('listen', () => {
  // The page's window, as far as events go (the tests run without a DOM).
  const page = new EventTarget();
  it('subscribes with its own handler number, receives only its events, and unlistens once', async () => {
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      const body = JSON.parse(init.body as string);
      return new Response(JSON.stringify(body.handler ?? null), { status: 200 });
    });
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal('window', page);
    const seen: unknown[] = [];
    const unlisten = await listen<string[]>('files-changed-event', (e) => seen.push(e.payload));
    const { handler } = JSON.parse(fetchMock.mock.calls[0][1].body as string);
    const raise = (handlers: number[]) =>
      page.dispatchEvent(
        new CustomEvent('forklume:event', { detail: { event: 'files-changed-event', handlers, payload: ['x'] } }),
      );
    raise([handler]);
    raise([handler + 1000]);
    expect(seen).toEqual([['x']]);
    unlisten();
    unlisten();
    raise([handler]);
    expect(seen).toEqual([['x']]);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(fetchMock.mock.calls[1][0]).toBe('forklume://localhost/ipc/plugin%3Aevent%7Cunlisten');
    expect(JSON.parse(fetchMock.mock.calls[1][1].body as string)).toEqual({
      event: 'files-changed-event',
      eventId: handler,
    });
  });

  it('forgets the handler when the core refuses the subscription', async () => {
    const fetchMock = answer(400, '"event.listen not allowed"');
    vi.stubGlobal('window', page);
    const seen: unknown[] = [];
    await expect(listen('files-changed-event', (e) => seen.push(e.payload))).rejects.toBe('event.listen not allowed');
    // An event naming the refused handler number (a late or stray raise) reaches nobody.
    const [, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    const { handler } = JSON.parse(init.body as string);
    page.dispatchEvent(
      new CustomEvent('forklume:event', { detail: { event: 'files-changed-event', handlers: [handler], payload: ['x'] } }),
    );
    expect(seen).toEqual([]);
  });
});

describe('Store', () => {
  it('answers a present value and undefined for an absent key', async () => {
    const replies = ['3', '[["/w/a"],true]', '[null,false]'];
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => new Response(replies.shift()!, { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const store = await Store.load('workspaces.json');
    await expect(store.get('recent')).resolves.toEqual(['/w/a']);
    await expect(store.get('missing')).resolves.toBeUndefined();
    expect(JSON.parse(fetchMock.mock.calls[1][1].body as string)).toEqual({ rid: 3, key: 'recent' });
  });
});
