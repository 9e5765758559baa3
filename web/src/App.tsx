import { useEffect, useState } from 'react';
import { invoke } from './core/ipc';

type Answer = { state: 'waiting' } | { state: 'resolved'; value: unknown } | { state: 'rejected'; value: unknown };

function show(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

// Until the full interface arrives: asks the core for the application settings and shows the answer.
export function App() {
  const [answer, setAnswer] = useState<Answer>({ state: 'waiting' });
  useEffect(() => {
    invoke<unknown>('get_application_settings')
      .then((value) => setAnswer({ state: 'resolved', value }))
      .catch((value: unknown) => setAnswer({ state: 'rejected', value }));
  }, []);
  return (
    <main>
      <h1>Forklume</h1>
      <p>get_application_settings</p>
      <pre id="answer" data-state={answer.state}>
        {answer.state === 'waiting' ? '…' : show(answer.value)}
      </pre>
    </main>
  );
}
