// The self-update dialogue: check, ask, download and install, ask again, restart.
// Alerts go through window.alert, which the dialog plug-in's page script turns into a
// native message box that is not waited for: the flow has ended by the time it shows.
import { checkForUpdate, confirm, relaunch, type Update } from '../core/plugins';

// A failure's own message when it is an error object, else the failure itself as text
// (the updater rejects with plain text).
function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && failure !== null && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

export function updateQuestion(update: Update): string {
  const notes = update.body ? update.body : 'No release notes provided.';
  return `Update available!\n\nVersion: ${update.version}\nRelease Notes:\n${notes}\n\nDownload and install now?`;
}

// Runs the update dialogue to its end. With skipFirstQuestion (the banner's "Update Now")
// an update found goes straight to the download.
export async function runUpdateFlow(skipFirstQuestion = false): Promise<void> {
  let update: Update;
  try {
    const found = await checkForUpdate();
    if (!found) {
      console.log('No update found.');
      window.alert('You are running the latest version.');
      return;
    }
    update = found;
    if (!skipFirstQuestion && !(await confirm(updateQuestion(update), { title: 'Update Found' }))) {
      console.log('Update cancelled by user.');
      window.alert('Update cancelled by user.');
      return;
    }
  } catch (error) {
    console.error('Failed to check for updates:', error);
    window.alert('Failed to check for updates: ' + failureText(error));
    return;
  }

  try {
    await update.downloadAndInstall();
    if (await confirm('Update installed successfully. Restart now to apply?', { title: 'Restart Required' })) {
      await relaunch();
    } else {
      window.alert('Update installed. Please restart the application later to apply the changes.');
    }
  } catch (error) {
    console.error('Update installation failed:', error);
    window.alert('Failed to install update: ' + failureText(error));
  }
}
