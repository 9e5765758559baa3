// Some failures are left uncaught on purpose (the web view reports them in its console).
// A test that provokes one collects it here instead of letting the runner fail on it.
type Listener = (reason: unknown) => void;
interface RunnerProcess {
  listeners(event: 'unhandledRejection'): Listener[];
  removeAllListeners(event: 'unhandledRejection'): void;
  on(event: 'unhandledRejection', listener: Listener): void;
  off(event: 'unhandledRejection', listener: Listener): void;
}
// The test runner's own process (the page's code never sees it).
const process = (globalThis as unknown as { process: RunnerProcess }).process;

export function expectUncaught() {
  const saved = process.listeners('unhandledRejection');
  process.removeAllListeners('unhandledRejection');
  const failures: unknown[] = [];
  const onFailure = (reason: unknown) => failures.push(reason);
  process.on('unhandledRejection', onFailure);
  return {
    failures,
    restore() {
      process.off('unhandledRejection', onFailure);
      for (const l of saved) process.on('unhandledRejection', l);
    },
  };
}
