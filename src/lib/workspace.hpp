// The two command bodies that live beside start-up: get_file_tree and open_workspace,
// and the shared watcher state they use.
#pragma once

#include "domain/file_tree_node.hpp"
#include "lib/api_error.hpp"
#include "app/app.hpp"
#include "services/watcher_service.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace forklume_lib {

using services::watcher_service::WatcherState;

using Tree = std::vector<domain::FileTreeNode>;

// The services the two bodies call; tests replace them to reach every path.
struct WorkspaceServices {
    // The tree service's scan: one root node, or its error text.
    std::function<std::expected<Tree, std::string>(const std::string& dir_path, bool with_tokens)> scan;
    // start_watcher_internal: the new watch in place of the old one, or an error text
    // with the state left as it was.
    std::function<std::expected<void, std::string>(const Window&, const std::string& dir_path, WatcherState&)>
        start_watcher;
};

// The services in use: the real ones, unless a test replaced them.
std::shared_ptr<const WorkspaceServices> workspace_services();
// Puts services in place for every later call (tests); answers the previous ones.
std::shared_ptr<const WorkspaceServices> replace_workspace_services(std::shared_ptr<const WorkspaceServices> services);

// Answers the tree service's list for dir_path, or its error text unchanged.
std::expected<Tree, std::string> get_file_tree(const std::string& dir_path, bool with_tokens,
                                               const WorkspaceServices& services = *workspace_services());

// Logs "Attempting to open workspace: " + dir_path, scans the folder without counts, then
// starts its watcher in place of the previous one. A scan failure is ApiError
// "file_tree_error" and leaves the watcher alone; a watcher failure is "watcher_error" and
// keeps the previous watch.
std::expected<Tree, ApiError> open_workspace(const Window& window, const std::string& dir_path,
                                             WatcherState& watcher_state,
                                             const WorkspaceServices& services = *workspace_services());

}  // namespace forklume_lib
