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
