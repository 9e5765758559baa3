/*
 * Routes the workspace commands through a process-wide, swappable set of services. The shared
 * pointer is read and replaced atomically, so a replacement affects later calls while a caller
 * holding the previous set keeps it alive. open_workspace scans first and starts the watcher only
 * after a successful scan, wrapping each failure text in an ApiError with its own code.
 */
#include "lib/workspace.hpp"

#include "platform/log/log.hpp"
#include "services/tree_service.hpp"

#include <fmt/format.h>

namespace forklume_lib {

namespace log = platform::log;

namespace {

std::shared_ptr<const WorkspaceServices> real_services() {
    auto s = std::make_shared<WorkspaceServices>();
    s->scan = [](const std::string& dir_path, bool with_tokens) {
        return services::tree_service::get_file_tree(dir_path, with_tokens);
    };
    s->start_watcher = [](const Window& window, const std::string& dir_path, WatcherState& state) {
        return services::watcher_service::start_watcher_internal(window, dir_path, state);
    };
    return s;
}

// Every read or write of this pointer must use the atomic shared_ptr functions; a plain copy could
// race with a concurrent replacement.
std::shared_ptr<const WorkspaceServices> g_services = real_services();  // atomic_load / atomic_exchange

}  // namespace

std::shared_ptr<const WorkspaceServices> workspace_services() { return std::atomic_load(&g_services); }

std::shared_ptr<const WorkspaceServices> replace_workspace_services(std::shared_ptr<const WorkspaceServices> services) {
    return std::atomic_exchange(&g_services, std::move(services));
}

std::expected<Tree, std::string> get_file_tree(const std::string& dir_path, bool with_tokens,
                                               const WorkspaceServices& services) {
    return services.scan(dir_path, with_tokens);
}

std::expected<Tree, ApiError> open_workspace(const Window& window, const std::string& dir_path,
                                             WatcherState& watcher_state, const WorkspaceServices& services) {
    log::info("forklume_lib", "Attempting to open workspace: {}", dir_path);
    // Token counts are off here; the watcher only starts once this succeeds.
    auto tree = services.scan(std::string(dir_path), false);
    if (!tree) return std::unexpected(ApiError("file_tree_error", std::move(tree.error())));
    if (auto started = services.start_watcher(window, dir_path, watcher_state); !started)
        return std::unexpected(ApiError("watcher_error", std::move(started.error())));
    return std::move(*tree);
}

}  // namespace forklume_lib
