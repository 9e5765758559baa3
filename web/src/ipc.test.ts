import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke } from './ipc';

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
