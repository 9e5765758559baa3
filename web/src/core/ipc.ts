// The page's road to the native core. Every call is a POST of one JSON value to our own
// scheme at /ipc/<command>, the command name percent-encoded (plug-in calls read
// "plugin:NAME|command"). A 2xx answer resolves the call with the JSON body; any other
// status rejects it with the JSON body (or the plain text when the body is not JSON).
const IPC_BASE = 'forklume://localhost/ipc/';

function parseBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const response = await fetch(IPC_BASE + encodeURIComponent(command), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const value = parseBody(await response.text());
  if (!response.ok) throw value;
  return value as T;
}

// Events from the core. The core raises the DOM event "forklume:event" on the window with
// { event, handlers, payload }; each subscription has a handler number of its own, sent
// with "plugin:event|listen" and used again by "plugin:event|unlisten".
export interface CoreEvent<T> {
  event: string;
  id: number;
  payload: T;
}
export type UnlistenFn = () => void;

interface EventDetail {
  event: string;
  handlers: number[];
  payload: unknown;
}

const handlers = new Map<number, (event: CoreEvent<unknown>) => void>();
let nextHandler = 1;
let attached = false;

function attach() {
  if (attached) return;
  attached = true;
  window.addEventListener('forklume:event', (e) => {
    const detail = (e as CustomEvent<EventDetail>).detail;
    if (!detail || !Array.isArray(detail.handlers)) return;
    for (const id of detail.handlers) {
      handlers.get(id)?.({ event: detail.event, id, payload: detail.payload });
    }
  });
}

// Subscribes handler to the core's event; answers the function that ends the subscription.
// An event that still arrives after the end is ignored.
export async function listen<T>(event: string, handler: (event: CoreEvent<T>) => void): Promise<UnlistenFn> {
  attach();
  const id = nextHandler++;
  handlers.set(id, handler as (event: CoreEvent<unknown>) => void);
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (error) {
    handlers.delete(id);
    throw error;
  }
  return () => {
    if (!handlers.delete(id)) return;
    invoke('plugin:event|unlisten', { event, eventId: id }).catch((error: unknown) => console.error(error));
  };
}

// The key-value store plug-in: one store object per file of the per-user data folder.
export class Store {
  private constructor(private readonly rid: number) {}

  static async load(path: string): Promise<Store> {
    return new Store(await invoke<number>('plugin:store|load', { path }));
  }
  async get<T>(key: string): Promise<T | undefined> {
    const [value, present] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return present ? value : undefined;
  }
  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { rid: this.rid, key, value });
  }
  async save(): Promise<void> {
    await invoke('plugin:store|save', { rid: this.rid });
  }
}
