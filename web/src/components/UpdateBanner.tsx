// The offer of an available update on the empty right panel. Each time it is shown it runs
// the updater's check once; a failing check is left to the web view's report of unhandled
// rejections, and no banner shows.
import { useEffect, useState } from 'react';
import { checkForUpdate } from '../core/plugins';
import { runUpdateFlow } from '../logic/updateFlow';

export function UpdateBanner() {
  const [updateAvailable, setUpdateAvailable] = useState(false);

  useEffect(() => {
    void checkForUpdate().then((update) => setUpdateAvailable(update !== null));
  }, []);

  if (!updateAvailable) return null;
  return (
    <div className="flex items-center justify-between gap-4 rounded-lg border border-green-600 bg-green-500/10 px-4 py-3 text-sm text-green-300">
      <span>An update is available! ✨</span>
      <button
        type="button"
        className="rounded bg-blue-600 px-3 py-1 text-xs text-white hover:bg-blue-500"
        onClick={() => void runUpdateFlow(true)}
      >
        Update Now
      </button>
    </div>
  );
}
