// The left panel without a workspace: open a folder through the picker or from the recent list.
import { useEffect } from 'react';
import { FolderOpen } from 'lucide-react';
import { pathBaseName } from '../logic/format';
import type { RecentWorkspace } from '../types';

export interface WelcomeScreenProps {
  handleChooseDirectory: () => void;
  recentWorkspaces: RecentWorkspace[];
  setDir: (path: string) => void;
}

// A user-timing mark at the first frame that shows the welcome screen (read by the
// start-up benchmark through the page's performance timeline).
export const WELCOME_MARK = 'welcome-screen-drawn';

export function WelcomeScreen({ handleChooseDirectory, recentWorkspaces, setDir }: WelcomeScreenProps) {
  useEffect(() => {
    if (performance.getEntriesByName(WELCOME_MARK).length === 0) {
      requestAnimationFrame(() => performance.mark(WELCOME_MARK));
    }
  }, []);
  return (
    <div className="flex min-h-full flex-col items-center justify-center bg-gray-800 px-10 text-center text-white">
      <h1 className="mb-2 flex items-center gap-2 text-2xl font-bold">
        <img src="/logo.png" width={32} height={32} alt="Forklume" className="h-8 w-8" />
        Forklume
      </h1>
      <p className="mb-6 text-sm text-gray-300">Select files, count their tokens.</p>
      <button
        type="button"
        onClick={() => handleChooseDirectory()}
        className="flex cursor-pointer items-center rounded border border-gray-600 bg-gray-700 px-4 py-2 text-white hover:bg-gray-600"
      >
        <FolderOpen size={16} aria-hidden="true" />
        <span>&nbsp;Open Folder</span>
      </button>
      <hr className="mt-10 mb-5 h-px w-full border-0 bg-gray-700" />
      {recentWorkspaces.length > 0 && (
        <div className="w-full text-left">
          <h2 className="mb-2 text-sm text-gray-300">Recent workspaces</h2>
          <ul>
            {recentWorkspaces.map((workspace) => (
              <li key={workspace.path}>
                <button
                  type="button"
                  onClick={() => setDir(workspace.path)}
                  className="w-full cursor-pointer truncate py-0.5 text-left text-blue-300 hover:underline"
                >
                  {pathBaseName(workspace.path)}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
