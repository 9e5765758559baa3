/*
 * Turns a recursive file-system watch into debounced batches of changed paths that are sent to the
 * page. start_watcher_internal checks the folder and builds a WatchContext holding the ignore
 * rules, the absolute root and the spellings of the program's own data folder inside it. It hands
 * that context to a watcher whose callback, handle_watch_event, filters each event's paths through
 * keep_unignored_path and records the paths it keeps in the shared DebounceHolders. An accepted
 * change that finds no waiting thread starts a detached run_debounce_loop. That loop waits until
 * no change has come for the interval, swaps out the pending map, frees the thread slot and emits
 * one JSON array.
 */
#include "services/watcher_service.hpp"

#include "platform/kvstore/kvstore.hpp"
#include "platform/log/log.hpp"
#include "platform/util/text.hpp"
#include "services/file_service.hpp"
#include "services/tree_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace forklume_lib::services::watcher_service {

namespace fs = std::filesystem;
namespace watch = platform::watch;

namespace {

// Log target, used only by the debug message when a watch starts.
constexpr std::string_view TARGET = "forklume_lib::services::watcher_service";

// Appends the newline first so the whole line goes out in one fwrite. It then flushes, so the text
// appears at once even on a buffered stream.
void write_line(std::FILE* stream, const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// stat follows symbolic links, so a link to a folder counts as a folder. A failed stat, for
// example on a path already removed, answers false, and the path is then matched as a file.
bool is_folder(const std::string& path) {
    struct ::stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder as the watcher forms its paths: absolute, the given text kept when it already is.
std::string absolute_text(const std::string& dir_path) {
    // A path that starts with '/' is returned as given, without being normalised.
    if (!dir_path.empty() && dir_path.front() == '/') return dir_path;
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    // If the working folder cannot be read, the relative text is kept as it is.
    if (ec) return dir_path;
    std::string out = cwd.native();
    // Joins with exactly one slash: working folder "/" and "ws" give "/ws", and "/home/u" with
    // "ws" gives "/home/u/ws".
    if (out.empty() || out.back() != '/') out += '/';
    return out + dir_path;
}

// The spellings of a folder worth comparing: as written (made absolute, "." and ".." folded)
// and with every symbolic link resolved.
std::vector<std::string> spellings(const fs::path& dir) {
    std::vector<std::string> out;
    // Cuts trailing slashes but keeps a lone "/". It skips empty or already listed spellings, so
    // the list holds one or two entries.
    auto add = [&](const fs::path& p) {
        std::string s = p.native();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    std::error_code ec;
    // A failed fs::absolute yields an empty path, which add skips. The same ec is then reused for
    // the canonical form.
    add(fs::absolute(dir, ec).lexically_normal());
    const auto resolved = fs::weakly_canonical(dir, ec);
    // Only a successful resolution adds the link-free spelling; otherwise the lexical one stands
    // alone.
    if (!ec) add(resolved);
    return out;
}

// Where the program's own data folder lies in the tree of root, as paths relative to root
// ("" when the whole tree lies in it); empty when it lies outside the tree.
std::vector<std::string> own_data_folders_in(const std::string& root) {
    // Without a data folder location there is nothing to exclude.
    const auto data = platform::kvstore::app_data_dir();
    if (!data) return {};
    std::vector<std::string> out;
    // Every spelling of root is compared with every spelling of the data folder. A root reached
    // through a symbolic link therefore still meets the data folder's resolved path.
    for (const auto& r : spellings(root)) {
        for (const auto& d : spellings(*data)) {
            std::string rel;
            // The code takes an unchanged result to mean that d does not lie under r. Any other
            // result is d's path relative to r.
            if (const auto inside = tree_service::relative_to_root(d, r); inside != d) {
                rel = inside;
            } else if (tree_service::relative_to_root(r, d) == r) {
                continue;  // neither lies in the other
            }
            // Duplicates coming from different spelling pairs are kept only once.
            if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
        }
    }
    return out;
}

// Prefix test by whole path components: folder "a/b" holds "a/b" and "a/b/c" but not "a/bc". An
// empty folder holds every path.
bool lies_in(const std::string& rel, const std::string& folder) {
    if (folder.empty()) return true;
    return rel.starts_with(folder) && (rel.size() == folder.size() || rel[folder.size()] == '/');
}

}  // namespace

// ordered_json keeps "path" before "kind" in the output.
nlohmann::ordered_json to_json(const FileChangeEvent& event) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = event.path;
    j["kind"] = event.kind;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<FileChangeEvent>& events) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& e : events) j.push_back(to_json(e));
    return j;
}

// Every other kind is reported as "other". That includes an Access event with CloseWrite, which
// handle_watch_event lets through.
FileChangeEvent to_file_change_event(const std::string& path, ChangeKind kind) {
    std::string name;
    switch (kind) {
        case ChangeKind::Create: name = "create"; break;
        case ChangeKind::Modify: name = "modify"; break;
        case ChangeKind::Remove: name = "remove"; break;
        default: name = "other"; break;
    }
    // The path is converted by lossy_utf8 so that the JSON text stays valid UTF-8.
    return {platform::util::lossy_utf8(path), std::move(name)};
}

// Fails only when the ignore list cannot be built; its error text is passed on unchanged.
std::expected<std::shared_ptr<WatchContext>, std::string> make_watch_context(const Window& window,
                                                                            const std::string& dir_path) {
    // The ignore rules are read from dir_path as given, while matching later uses paths relative
    // to root_absolute.
    auto matcher = file_service::build_ignore_list(fs::path(dir_path));
    if (!matcher) return std::unexpected(matcher.error());
    auto context = std::make_shared<WatchContext>();
    context->window = window;
    context->root_text = dir_path;
    context->root_absolute = absolute_text(dir_path);
    context->matcher = std::move(*matcher);
    context->interval = DEBOUNCE_INTERVAL;
    context->holders->last_event_time = std::chrono::steady_clock::now();
    // Computed once from root_absolute, so the exclusion list stays fixed for the life of this
    // watch.
    context->own_data_dirs = own_data_folders_in(context->root_absolute);
    return context;
}

bool keep_unignored_path(const WatchContext& context, const std::string& path) {
    // An unchanged result means the path lies outside root_absolute. Such a path skips the
    // data-folder test and is matched by its full text.
    const std::string relative = tree_service::relative_to_root(path, context.root_absolute);
    if (relative != path) {
        for (const auto& own : context.own_data_dirs)
            if (lies_in(relative, own)) return false;
    }
    // Only the path itself is matched, with its folder flag read now. A path that is already
    // removed is matched as a file.
    return context.matcher.matched(relative, is_folder(path)) != platform::gitignore::Match::Ignore;
}

void handle_watch_event(const WatchContext& context, const watch::Result& result) {
    // A watcher error is printed and dropped: nothing is recorded and the debounce clock is not
    // reset.
    if (!result) {
        write_line(stderr, "Watch error: " + watch::debug_form(result.error()));
        return;
    }
    const watch::Event& event = *result;
    // Opens, reads and closes after reading change nothing: never recorded (see the header).
    if (event.kind == watch::Kind::Access && event.detail != watch::Detail::CloseWrite) return;

    // Pointers into event.paths, valid only for this call, which is all they are used for.
    std::vector<const std::string*> kept;
    for (const auto& path : event.paths)
        if (keep_unignored_path(context, path)) kept.push_back(&path);
    // With nothing kept, the clock is not touched, so changes to ignored paths never delay a
    // pending batch.
    if (kept.empty()) return;

    std::string start_failure;
    {
        DebounceHolders& h = *context.holders;
        // pending_mutex is held through the time update and the slot check, following the header's
        // order: pending first, then time or slot.
        std::lock_guard pending(h.pending_mutex);
        // Keeps only the latest kind per path: a create followed by a modify of the same path
        // before emission is reported as "modify".
        for (const std::string* path : kept) h.pending_changes.insert_or_assign(*path, event.kind);
        {
            std::lock_guard time(h.time_mutex);
            // Each accepted event pushes the deadline back, so a steady stream of changes holds
            // the batch until a quiet interval.
            h.last_event_time = std::chrono::steady_clock::now();
        }
        std::lock_guard slot(h.thread_mutex);
        // At most one waiting thread per watch. The thread clears this slot itself while holding
        // pending_mutex, so any change recorded after its swap starts a fresh thread.
        if (!h.debounce_thread) {
            try {
                // holders goes by shared_ptr, so the thread keeps the map and locks alive after
                // the watch and its context are gone.
                std::thread t(run_debounce_loop, context.window, context.interval, context.holders);
                // After detaching, the id only marks the slot as taken.
                h.debounce_thread = t.get_id();
                t.detach();
            } catch (const std::system_error& e) {
                // The slot stays empty: the next accepted event tries again.
                start_failure = e.what();
            }
        }
    }
    // Printed only after every lock is released.
    if (!start_failure.empty()) write_line(stderr, "Warning: Failed to start the debounce thread: " + start_failure);
}

void run_debounce_loop(Window window, std::chrono::milliseconds interval, std::shared_ptr<DebounceHolders> holders) {
    for (;;) {
        // With the 500 ms interval this polls every 100 ms, so a batch goes out between about 500
        // and 600 ms after the last accepted change.
        std::this_thread::sleep_for(interval / 5);
        std::chrono::steady_clock::duration quiet;
        {
            std::lock_guard time(holders->time_mutex);
            quiet = std::chrono::steady_clock::now() - holders->last_event_time;
        }
        if (quiet >= interval) break;
    }
    std::unordered_map<std::string, ChangeKind> batch;
    {
        std::lock_guard pending(holders->pending_mutex);
        // The swap and the slot reset happen under one pending_mutex hold. An event recorded after
        // them finds an empty slot and starts a new thread, so no change is stranded between the
        // two steps.
        batch.swap(holders->pending_changes);
        std::lock_guard slot(holders->thread_mutex);
        holders->debounce_thread.reset();
    }
    // An empty batch emits nothing.
    if (batch.empty()) return;
    write_line(stdout, "Emitting after debounce: " + std::to_string(batch.size()) + " file events");
    std::vector<FileChangeEvent> events;
    events.reserve(batch.size());
    // The batch comes from an unordered_map, so the order of events in the array is unspecified.
    for (const auto& [path, kind] : batch) events.push_back(to_file_change_event(path, kind));
    (void)window.emit(FILES_CHANGED_EVENT, to_json(events));  // a failure is ignored
}

// The new watcher is built and already watching before it replaces the old one, so every failure
// returns with the previous watch untouched.
std::expected<void, std::string> start_watcher_internal(const Window& window, const std::string& dir_path,
                                                        WatcherState& state) {
    std::error_code ec;
    // An error from is_directory is reported like a plain non-folder: "Not a directory".
    if (!fs::is_directory(fs::path(dir_path), ec)) return std::unexpected("Not a directory: " + dir_path);
    auto context = make_watch_context(window, dir_path);
    if (!context) return std::unexpected(context.error());

    auto watcher = watch::Watcher::create(
        [context = std::move(*context)](const watch::Result& result) { handle_watch_event(*context, result); });
    if (!watcher) return std::unexpected("Failed to create file watcher: " + watcher.error());
    if (auto placed = watcher->watch_recursive(fs::path(dir_path)); !placed)
        return std::unexpected("Failed to start watching directory '" + dir_path + "': " + placed.error());

    std::optional<watch::Watcher> previous;
    {
        std::lock_guard lock(state.mutex);
        // Only the swap happens under state.mutex.
        previous = std::exchange(state.watcher, std::move(*watcher));
    }
    // Destroyed after unlocking, so tearing down the old watcher never holds state.mutex.
    previous.reset();  // the old watch ends; its waiting debounce thread still emits
    platform::log::debug(TARGET, "Started watching directory: {}", dir_path);
    return {};
}

// Takes the watcher out under the lock and destroys it outside the lock. A second stop finds
// nothing and only prints that no watcher is active.
void stop_watcher_internal(WatcherState& state) {
    std::optional<watch::Watcher> taken;
    {
        std::lock_guard lock(state.mutex);
        taken = std::exchange(state.watcher, std::nullopt);
    }
    write_line(stdout, taken ? "Stopped file watcher." : "No active file watcher to stop.");
    taken.reset();
}

std::expected<void, std::string> start_watching_command(const Window& window, const std::string& dir_path,
                                                        WatcherState& state) {
    return start_watcher_internal(window, dir_path, state);
}

void stop_watching_command(WatcherState& state) { stop_watcher_internal(state); }

// Closing a workspace ends the watch exactly as the stop command does.
void close_workspace(WatcherState& state) { stop_watcher_internal(state); }

}  // namespace forklume_lib::services::watcher_service
