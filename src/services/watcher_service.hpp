// watcher_service: watches the open workspace and tells the page what changed.
//
// Owns the shared state WatcherState (the one active watch), the record FileChangeEvent
// and the event "files-changed-event" that carries a batch of them, the watch's callback
// (handle_watch_event with its path filter keep_unignored_path), the debounce thread
// (run_debounce_loop: one batch once no accepted change came for DEBOUNCE_INTERVAL,
// tested every 100 ms), and the bodies of start_watching_command, stop_watching_command
// and close_workspace.
//
// Lock order: the WatcherState lock is taken alone. Within a watch, pending_changes comes
// first; last_event_time and debounce_thread are taken under it or alone. Nothing is
// printed or emitted under a lock.
//
// Access events that record no write (an open, a read, a close after reading) are never
// recorded: the page reopens the workspace after every event, and that reopening reads
// the whole tree again. Paths in the program's own data folder (the store files and their
// temporary files) are never recorded either, so a workspace that contains that folder is
// not refreshed every time the token cache is saved.
#pragma once

#include "app/app.hpp"
#include "platform/gitignore/gitignore.hpp"
#include "platform/watch/watch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace forklume_lib::services::watcher_service {

inline constexpr std::chrono::milliseconds DEBOUNCE_INTERVAL{500};
inline constexpr const char* FILES_CHANGED_EVENT = "files-changed-event";

using ChangeKind = platform::watch::Kind;

// The shared state: one lock around the optional active watcher. Empty at start-up and after a stop.
struct WatcherState {
    std::mutex mutex;
    std::optional<platform::watch::Watcher> watcher;
};

// One changed path of a batch. kind: "create", "modify", "remove" or "other".
struct FileChangeEvent {
    std::string path;
    std::string kind;
};

// {"path": ..., "kind": ...}, keys in this order.
nlohmann::ordered_json to_json(const FileChangeEvent& event);
// A batch travels as a JSON array of such objects.
nlohmann::ordered_json to_json(const std::vector<FileChangeEvent>& events);

// The values a watch's debounce threads share with its callback.
struct DebounceHolders {
    std::mutex pending_mutex;
    std::unordered_map<std::string, ChangeKind> pending_changes;  // path -> kind of its latest event
    std::mutex time_mutex;
    std::chrono::steady_clock::time_point last_event_time;
    std::mutex thread_mutex;
    std::optional<std::thread::id> debounce_thread;  // the waiting thread (detached), if any
};

// What a watch's callback owns.
struct WatchContext {
    Window window;
    std::string root_text;        // dirPath exactly as given
    std::string root_absolute;    // the same folder as the watcher forms its paths (absolute)
    platform::gitignore::Gitignore matcher;
    std::chrono::milliseconds interval = DEBOUNCE_INTERVAL;
    std::shared_ptr<DebounceHolders> holders = std::make_shared<DebounceHolders>();
    // The program's own data folder, in the spellings under which it may appear in a path.
    std::vector<std::string> own_data_dirs;
};

// A watch's context for dirPath: matcher built, clock set to now, data folder located.
std::expected<std::shared_ptr<WatchContext>, std::string> make_watch_context(const Window& window,
                                                                            const std::string& dir_path);

// Starts watching dir_path in place of the previous watch; every failure leaves state as it was.
std::expected<void, std::string> start_watcher_internal(const Window& window, const std::string& dir_path,
                                                        WatcherState& state);
// Ends the current watch, if any, and says so on standard output.
void stop_watcher_internal(WatcherState& state);

// The watcher's callback, on the watcher's thread.
void handle_watch_event(const WatchContext& context, const platform::watch::Result& result);
// The callback's path filter: keep (true) unless the path lies in the program's own data folder
// or the ignore rules exclude the path itself (its folders are not tested).
bool keep_unignored_path(const WatchContext& context, const std::string& path);
// The body of a debounce thread: waits for a quiet interval, emits at most one batch, ends.
void run_debounce_loop(Window window, std::chrono::milliseconds interval, std::shared_ptr<DebounceHolders> holders);
// One pending entry as its JSON record (invalid UTF-8 in the path replaced by U+FFFD).
FileChangeEvent to_file_change_event(const std::string& path, ChangeKind kind);

// Command bodies.
std::expected<void, std::string> start_watching_command(const Window& window, const std::string& dir_path,
                                                        WatcherState& state);
void stop_watching_command(WatcherState& state);
void close_workspace(WatcherState& state);

}  // namespace forklume_lib::services::watcher_service
