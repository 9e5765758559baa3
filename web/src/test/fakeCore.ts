// A fake native core for the page's tests: it stands in for the IPC module (core/ipc.ts).
// Use it in a test file with
//   vi.mock('../core/ipc', async () => (await import('../test/fakeCore')).ipcModule);
// and script the answers with `core.handle(command, fn)`. A handler answers the reply (or a
// promise of it) and throws to reject, with the shapes the real program uses: every command
// but `open_workspace` rejects with a plain text, `open_workspace` with { code, message }.
import type { CoreEvent, UnlistenFn } from '../core/ipc';

type Handler = (args: Record<string, unknown>) => unknown;

// A store file keeps its handle number across fresh cores: the page opens "workspaces.json"
// once per page life and keeps the handle, while each test starts a fresh core.
const storeRidByName = new Map<string, number>();
const storeNameByRid = new Map<number, string>();

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export class FakeCore {
  calls: FakeCall[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<number, { event: string; handler: (e: CoreEvent<unknown>) => void }>();
  private nextId = 1;
  private stores = new Map<string, Map<string, unknown>>();

  constructor() {
    // Store plug-in: one in-memory map per file name.
    this.handle('plugin:store|load', ({ path }) => {
      const name = String(path);
      if (!this.stores.has(name)) this.stores.set(name, new Map());
      let rid = storeRidByName.get(name);
      if (rid === undefined) {
        rid = 1000 + storeRidByName.size;
        storeRidByName.set(name, rid);
        storeNameByRid.set(rid, name);
      }
      return rid;
    });
    this.handle('plugin:store|get', ({ rid, key }) => {
      const store = this.storeOf(rid);
      return store.has(String(key)) ? [store.get(String(key)), true] : [null, false];
    });
    this.handle('plugin:store|set', ({ rid, key, value }) => {
      this.storeOf(rid).set(String(key), value);
      return null;
    });
    this.handle('plugin:event|listen', () => null);
    this.handle('plugin:event|unlisten', () => null);
    this.handle('get_application_settings', () => ({ schemaVersion: 1, appVersion: '0.1.8', treeOption: 'include' }));
    this.handle('update_application_settings', () => null);
    this.handle('close_workspace', () => null);
    this.handle('plugin:app|version', () => '0.1.8');
    // No newer release, by default; a test of the update flow scripts the updater itself.
    this.handle('plugin:updater|check', () => null);
    this.handle('plugin:dialog|confirm', () => false);
    this.handle('plugin:dialog|message', () => null);
    this.handle('plugin:process|restart', () => null);
  }

  handle(command: string, fn: Handler): void {
    this.handlers.set(command, fn);
  }

  // Seeds a store file's key, as a file left by an earlier run would.
  seedStore(file: string, key: string, value: unknown): void {
    if (!this.stores.has(file)) this.stores.set(file, new Map());
    this.stores.get(file)!.set(key, value);
  }
  storeValue(file: string, key: string): unknown {
    return this.stores.get(file)?.get(key);
  }

  callsOf(command: string): FakeCall[] {
    return this.calls.filter((c) => c.command === command);
  }

  // Raises a core event to every live subscription of that event.
  emit(event: string, payload: unknown): void {
    for (const [id, l] of this.listeners) if (l.event === event) l.handler({ event, id, payload });
  }
  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length;
  }

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) throw `Command ${command} not found`;
    return (await handler(args)) as T;
  }

  async listen<T>(event: string, handler: (e: CoreEvent<T>) => void): Promise<UnlistenFn> {
    const id = this.nextId++;
    await this.invoke('plugin:event|listen', { event, handler: id });
    this.listeners.set(id, { event, handler: handler as (e: CoreEvent<unknown>) => void });
    return () => {
      if (this.listeners.delete(id)) void this.invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  private storeOf(rid: unknown): Map<string, unknown> {
    const name = storeNameByRid.get(Number(rid));
    if (!name) throw 'invalid resource id';
    if (!this.stores.has(name)) this.stores.set(name, new Map());
    return this.stores.get(name)!;
  }
}

// The core the mocked IPC module talks to; `resetFakeCore()` gives each test a fresh one.
export let core = new FakeCore();
export function resetFakeCore(): FakeCore {
  core = new FakeCore();
  return core;
}

class FakeStore {
  private constructor(private readonly rid: number) {}
  static async load(path: string): Promise<FakeStore> {
    return new FakeStore(await core.invoke<number>('plugin:store|load', { path }));
  }
  async get<T>(key: string): Promise<T | undefined> {
    const [value, present] = await core.invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return present ? value : undefined;
  }
  async set(key: string, value: unknown): Promise<void> {
    await core.invoke('plugin:store|set', { rid: this.rid, key, value });
  }
  async save(): Promise<void> {
    await core.invoke('plugin:store|save', { rid: this.rid });
  }
}

export const ipcModule = {
  invoke: <T>(command: string, args?: Record<string, unknown>) => core.invoke<T>(command, args),
  listen: <T>(event: string, handler: (e: CoreEvent<T>) => void) => core.listen<T>(event, handler),
  Store: FakeStore,
};
