// The one user setting (the export's tree option), read once when the page mounts.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getApplicationSettings, updateApplicationSettings } from '../core/commands';
import type { ApplicationSettings } from '../types';

export interface SettingsModel {
  settings: ApplicationSettings | null;
  saveSettings: (record: ApplicationSettings) => void;
}

export function useSettingsModel(): SettingsModel {
  const [settings, setSettings] = useState<ApplicationSettings | null>(null);
  const readOnce = useRef(false);

  useEffect(() => {
    if (readOnce.current) return;
    readOnce.current = true;
    void getApplicationSettings().then((result) => {
      if (result.error) console.error('Error fetching settings:', result.error);
      else setSettings(result.settings);
    });
  }, []);

  // Set at once; the core is told without waiting and its answer is not looked at (a
  // rejection is logged when it is normalised).
  const saveSettings = useCallback((record: ApplicationSettings) => {
    setSettings(record);
    void updateApplicationSettings(record);
  }, []);

  return { settings, saveSettings };
}
