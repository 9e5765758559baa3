// The modal settings dialog: the program's version with the update check, and the tree
// option of the export. It is made anew each time it opens (so the version is asked for
// again) and only its "Close" button closes it: clicks on the dark layer and keys do not.
import { useEffect, useState } from 'react';
import { X } from 'lucide-react';
import { getVersion } from '../core/plugins';
import { runUpdateFlow } from '../logic/updateFlow';
import type { ApplicationSettings, TreeOption } from '../types';

export interface SettingsDialogProps {
  onClose: () => void;
  settings: ApplicationSettings;
  onSave: (settings: ApplicationSettings) => void;
}

const TREE_OPTIONS: { id: string; value: TreeOption; label: string }[] = [
  { id: 'tree-include', value: 'include', label: 'Include full file tree' },
  { id: 'tree-include-selected', value: 'include-only-selected', label: 'Include only selected files in tree' },
  { id: 'tree-do-not-include', value: 'do-not-include', label: 'Do not include file tree' },
];

export function SettingsDialog({ onClose, settings, onSave }: SettingsDialogProps) {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    getVersion()
      .then(setVersion)
      .catch((error: unknown) => console.error(error));
  }, []);

  return (
    // Above everything, the treemap's popovers too: they are placed at the end of the body
    // and a legend popover stays open on a press outside.
    <div className="fixed inset-0 z-1000 flex items-center justify-center bg-black/50">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-dialog-heading"
        className="flex w-full max-w-2xl flex-col gap-6 rounded-lg bg-gray-800 p-6 text-white shadow-xl"
      >
        <div className="flex items-center justify-between border-b border-gray-700 pb-3">
          <h2 id="settings-dialog-heading" className="text-lg font-semibold">
            Application Settings
          </h2>
          {version !== null && (
            <div className="flex items-center gap-3">
              <button
                type="button"
                className="text-xs text-blue-400 hover:underline"
                onClick={() => void runUpdateFlow()}
              >
                Check for Updates
              </button>
              <span className="rounded bg-gray-700 px-2 py-0.5 text-xs text-gray-300">{`v${version}`}</span>
            </div>
          )}
        </div>

        <section className="flex flex-col gap-3">
          <h3 className="text-sm font-medium text-gray-200">File Tree Options</h3>
          <div className="grid grid-cols-2 gap-3">
            {TREE_OPTIONS.map(({ id, value, label }) => (
              <label key={id} htmlFor={id} className="flex cursor-pointer items-center gap-2 text-sm text-gray-300">
                <input
                  type="radio"
                  id={id}
                  name="treeOption"
                  value={value}
                  checked={settings.treeOption === value}
                  onChange={() => onSave({ ...settings, treeOption: value })}
                  className="h-4 w-4 shrink-0 accent-blue-500"
                />
                {label}
              </label>
            ))}
          </div>
        </section>

        <hr className="border-gray-700" />

        <div className="flex justify-end">
          <button
            type="button"
            className="flex items-center gap-2 rounded bg-gray-700 px-4 py-2 text-sm hover:bg-gray-600"
            onClick={onClose}
          >
            <X size={16} />
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
