// The page's root: the models, the handlers the components call, the selection's token
// total, and the two resizable columns.
import { useCallback, useRef, useState } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { useRecentWorkspacesModel } from '../models/useRecentWorkspacesModel';
import { useSettingsModel } from '../models/useSettingsModel';
import { useWorkspaceModel } from '../models/useWorkspaceModel';
import { pickDirectory } from '../core/plugins';
import { useRecountTotals } from '../models/useRecountTotals';
import { pathBaseName } from '../logic/format';
import { toggleSelection } from '../logic/tree';
import type { FileTreeNode, SelectionEntry } from '../types';
import { WelcomeScreen } from './WelcomeScreen';
import { SidebarToolbar } from './SidebarToolbar';
import { FileTreeView } from './FileTreeView';
import { TopBar } from './TopBar';
import { SettingsDialog } from './SettingsDialog';
import { UpdateBanner } from './UpdateBanner';
import { SelectionSummaryPanel } from './SelectionSummaryPanel';
import { TokenTreemapPanel } from './TokenTreemapPanel';
import { deselectSummaryEntry } from '../logic/summary';

export function AppRoot() {
  const { recentWorkspaces, addToRecentWorkspaces } = useRecentWorkspacesModel();
  const workspace = useWorkspaceModel(addToRecentWorkspaces);
  const { settings, saveSettings } = useSettingsModel();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const {
    loadWorkspace,
    workspacePath,
    selectedFiles,
    setSelectedFiles,
    expandedFolders,
    setExpandedFolders,
    fileTree,
  } = workspace;
  const totalTokens = useRecountTotals(selectedFiles, setSelectedFiles, workspacePath);
  const { recount, resetTotal } = totalTokens;
  const treeRef = useRef(fileTree.data);
  treeRef.current = fileTree.data;

  const handleFileSelect = useCallback(
    (node: FileTreeNode) => {
      setSelectedFiles((current) => {
        try {
          return toggleSelection(node, treeRef.current, current);
        } catch {
          return current;
        }
      });
    },
    [setSelectedFiles],
  );

  const handleChooseDirectory = useCallback(async () => {
    try {
      const path = await pickDirectory();
      if (path === null) return;
      await loadWorkspace(path);
      recount();
    } catch (failure) {
      console.error('Error opening directory:', failure);
    }
  }, [loadWorkspace, recount]);

  const onRefresh = useCallback(() => {
    resetTotal();
    const selection = selectedFiles.map((entry) => ({ ...entry }));
    const folders = new Set(expandedFolders);
    // A failed reload is left to the web view; the welcome screen shows.
    void loadWorkspace(workspacePath);
    setSelectedFiles(selection);
    setExpandedFolders(folders);
  }, [resetTotal, selectedFiles, expandedFolders, loadWorkspace, workspacePath, setSelectedFiles, setExpandedFolders]);

  // Applied to the selection current when the update runs, so a recount merge that lands
  // in between survives.
  const onDeselect = useCallback(
    (entry: SelectionEntry) => setSelectedFiles((current) => deselectSummaryEntry(current, entry, workspacePath)),
    [setSelectedFiles, workspacePath],
  );

  const handleClose = useCallback(() => workspace.close(), [workspace]);
  const onSettingsClick = useCallback(() => setSettingsOpen(true), []);
  const onSettingsClose = useCallback(() => setSettingsOpen(false), []);

  // Until the settings record is read only this heading shows.
  if (settings === null) {
    return <h1 className="p-4 text-white">Loading settings...</h1>;
  }
  const hasWorkspace = workspace.status === 'loaded';
  const setDir = (path: string) => {
    // A failed load from the recent list is left to the web view (not caught).
    void loadWorkspace(path);
  };

  return (
    <div className="flex h-screen flex-col bg-gray-900">
      {settingsOpen && <SettingsDialog settings={settings} onSave={saveSettings} onClose={onSettingsClose} />}
      <Group orientation="horizontal" className="flex-1">
        <Panel defaultSize="25%" minSize="15%" maxSize="50%" className="overflow-y-auto bg-gray-800 text-white">
          {!hasWorkspace ? (
            <WelcomeScreen
              handleChooseDirectory={handleChooseDirectory}
              recentWorkspaces={recentWorkspaces}
              setDir={setDir}
            />
          ) : (
            <div className="flex h-full flex-col">
              <h2 className="truncate px-4 pt-3 pb-1 text-lg font-semibold">{pathBaseName(workspacePath)}</h2>
              <SidebarToolbar
                selectedFiles={selectedFiles}
                numExpandedFolders={expandedFolders.size}
                totalTokens={totalTokens.total}
                setExpandedFolders={setExpandedFolders}
                fileTree={fileTree.data}
                onRefresh={onRefresh}
              />
              <div className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto px-2 pb-2" data-tree-area="">
                {fileTree.data.length > 0 ? (
                  <FileTreeView
                    nodes={fileTree.data}
                    expandedFolders={expandedFolders}
                    selectedFiles={selectedFiles}
                    handleFileSelect={handleFileSelect}
                    onFoldersExpandedOrCollapsed={setExpandedFolders}
                  />
                ) : workspace.error ? (
                  <p className="p-2 text-sm text-gray-400">{workspace.error}</p>
                ) : (
                  <p className="p-2 text-sm text-gray-400">Loading files...</p>
                )}
              </div>
            </div>
          )}
        </Panel>
        <Separator className="w-1 bg-gray-900 hover:bg-gray-700 transition-colors" />
        <Panel defaultSize="75%" minSize="50%" maxSize="85%" className="flex flex-col text-white">
          {hasWorkspace ? (
            <div className="flex h-full flex-col">
              <TopBar
                settings={settings}
                selectedFiles={selectedFiles}
                workspacePath={workspacePath}
                handleClose={handleClose}
                onSettingsClick={onSettingsClick}
                onQuickOpenClick={handleChooseDirectory}
              />
              <Group orientation="vertical" className="min-h-0 flex-1">
                <Panel defaultSize="25%" className="overflow-y-auto">
                  <SelectionSummaryPanel
                    selectedFiles={selectedFiles}
                    dir={workspacePath}
                    totalTokens={totalTokens.total}
                    groupByDirectory={true}
                    onSorted={setSelectedFiles}
                    onDeselect={onDeselect}
                  />
                </Panel>
                <Separator className="h-1 bg-gray-700 hover:bg-gray-700 transition-colors" />
                <Panel defaultSize="75%" className="flex flex-col">
                  <TokenTreemapPanel
                    selectedFiles={selectedFiles}
                    setSelectedFiles={setSelectedFiles}
                    totalTokens={totalTokens.total}
                    className="flex-1"
                  />
                </Panel>
              </Group>
            </div>
          ) : (
            <div className="flex h-full flex-col items-center justify-center">
              <UpdateBanner />
            </div>
          )}
        </Panel>
      </Group>
    </div>
  );
}
