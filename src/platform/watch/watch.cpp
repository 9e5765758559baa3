#include "platform/watch/watch.hpp"

#include "platform/util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace forklume_lib::platform::watch {

namespace {

std::string join(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// The text of a failed watch: the system's message, and the folder it concerns.
std::string watch_error_text(int err, const std::string& path) {
    std::string what = err == ENOSPC ? std::string("OS file watch limit reached (fs.inotify.max_user_watches)")
                                     : util::os_error_text(err);
    return what + " about [" + util::quoted(path) + "]";
}

}  // namespace

std::string debug_form(const Error& error) {
    std::string out = "Error { message: " + util::quoted(error.message) + ", paths: [";
    for (std::size_t i = 0; i < error.paths.size(); ++i) {
        if (i) out += ", ";
        out += util::quoted(error.paths[i]);
    }
    out += "] }";
    return out;
}

struct Watcher::Inner {
    int inotify_fd = -1;
    int wake_fd = -1;
    bool follow_symlinks = true;
    std::atomic<bool> stopped{false};
    Callback callback;  // called and released on the thread only

    // The watches. inotify gives one watch descriptor per folder (device, inode), however many
    // paths lead to it, and each watch has one name: the path its events are reported under.
    // Of all the paths that reach a folder, the name is one that passes through the fewest
    // symbolic links below the watched root: for a folder that the workspace tree lists, the
    // tree's own path, since the tree never enters a link. Guarded by mutex; touched by
    // watch_recursive() and by the thread.
    struct Entry {
        std::string path;
        unsigned links = 0;  // symbolic links followed on the way from the root
    };
    mutable std::mutex mutex;
    std::unordered_map<int, Entry> by_wd;
    std::map<std::string, int> by_path;  // each watch's name -> its descriptor
    std::size_t listings = 0;            // folders listed by the walks, for watch_stats()

    // The thread's own: the latest IN_MOVED_FROM, waiting for its IN_MOVED_TO.
    std::optional<std::pair<std::uint32_t, std::string>> moved_from;

    ~Inner() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    enum class Seen { New, Renamed, Known };

    // Records that path, reached through `links` symbolic links, leads to the folder of wd.
    // New: wd was not watched yet. Renamed: it was, under a path through more links, and
    // path is its name now. Known: it is watched under a name as good as path.
    Seen remember(int wd, const std::string& path, unsigned links) {
        std::vector<int> drop;
        Seen seen;
        {
            std::lock_guard lock(mutex);
            auto [entry, inserted] = by_wd.try_emplace(wd);
            if (!inserted && entry->second.links <= links) return Seen::Known;
            if (!inserted) {
                const auto old = by_path.find(entry->second.path);
                if (old != by_path.end() && old->second == wd) by_path.erase(old);
            }
            entry->second = Entry{path, links};
            seen = inserted ? Seen::New : Seen::Renamed;
            auto [named, fresh] = by_path.emplace(path, wd);
            if (!fresh && named->second != wd) {
                // The path named another folder before (that one was replaced): let it go.
                const int old = std::exchange(named->second, wd);
                by_wd.erase(old);
                drop.push_back(old);
            }
        }
        for (int old : drop) ::inotify_rm_watch(inotify_fd, old);
        return seen;
    }

    // Lets go of the watches placed by a failed walk.
    void forget(const std::vector<int>& placed) {
        std::vector<int> drop;
        {
            std::lock_guard lock(mutex);
            for (int wd : placed) {
                const auto found = by_wd.find(wd);
                if (found == by_wd.end()) continue;
                const auto named = by_path.find(found->second.path);
                if (named != by_path.end() && named->second == wd) by_path.erase(named);
                by_wd.erase(found);
                drop.push_back(wd);
            }
        }
        for (int wd : drop) ::inotify_rm_watch(inotify_fd, wd);
    }

    // Stops watching path and every folder named below it (it was moved away).
    void forget_tree(const std::string& path) {
        std::vector<int> drop;
        {
            std::lock_guard lock(mutex);
            const std::string below = join(path, "");
            std::vector<std::map<std::string, int>::iterator> gone;
            if (auto it = by_path.find(path); it != by_path.end()) gone.push_back(it);
            for (auto it = by_path.lower_bound(below); it != by_path.end() && it->first.starts_with(below); ++it)
                gone.push_back(it);
            for (const auto& it : gone) {
                by_wd.erase(it->second);
                drop.push_back(it->second);
                by_path.erase(it);
            }
        }
        for (int wd : drop) ::inotify_rm_watch(inotify_fd, wd);
    }

    // The watch's inotify went away (folder deleted, file system unmounted, or removed by us).
    void watch_gone(int wd) {
        std::lock_guard lock(mutex);
        const auto found = by_wd.find(wd);
        if (found == by_wd.end()) return;
        const auto named = by_path.find(found->second.path);
        if (named != by_path.end() && named->second == wd) by_path.erase(named);
        by_wd.erase(found);
    }

    std::optional<Entry> folder_of(int wd) const {
        std::lock_guard lock(mutex);
        const auto found = by_wd.find(wd);
        if (found == by_wd.end()) return std::nullopt;
        return found->second;
    }

    // Places watches on top (reached through `links` links) and every folder below it. Each
    // folder is listed once, however many paths lead to it: the walk goes through the folders
    // in order of the links on their paths (all folders reached without a link first, then
    // those behind one link, and so on), so the first path to reach a folder is one with the
    // fewest links, and later ones find it watched and stop there. A path with fewer links
    // than the name of a watch found on it (a folder moved in that was watched through a
    // link) renames it and its folders below.
    //
    // A folder below top that vanished is skipped, and so is the content of a folder that
    // cannot be listed. On the first failure to place a watch: the error text; placed (when
    // given) lists the watches this call added. found (when given) gets a create event for
    // every entry listed below top: for a folder that has just appeared, what was made in it
    // before its watch was in place.
    std::expected<void, std::string> add_tree(const std::string& top, unsigned links, bool root,
                                              std::vector<int>* placed, std::vector<Result>* found = nullptr) {
        // levels[k]: folders still to walk that are reached through links + k links.
        std::vector<std::vector<std::string>> levels(1);
        levels[0].push_back(top);
        bool is_top = true;
        for (std::size_t level = 0; level < levels.size(); ++level) {
            while (!levels[level].empty()) {
                const std::string path = std::move(levels[level].back());
                levels[level].pop_back();
                // Only a folder given to watch_recursive must exist; one found on the way, or one
                // that just appeared, may be gone already, leaving nothing to watch.
                const bool may_vanish = !(is_top && root);
                std::uint32_t mask = FOLDER_MASK | IN_ONLYDIR | IN_MASK_ADD;
                if (is_top && root) mask |= ROOT_EXTRA_MASK;
                is_top = false;

                DIR* dir = ::opendir(path.c_str());
                if (!dir) {
                    const int err = errno;
                    if (may_vanish && (err == ENOENT || err == ENOTDIR)) continue;
                    if (err != EACCES) return std::unexpected(watch_error_text(err, path));
                    // Not listable: watch it if the system lets us (its content stays unwatched).
                }
                if (!follow_symlinks) mask |= IN_DONT_FOLLOW;
                const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), mask);
                if (wd < 0) {
                    const int err = errno;
                    if (dir) ::closedir(dir);
                    if (may_vanish && (err == ENOENT || err == ENOTDIR)) continue;
                    return std::unexpected(watch_error_text(err, path));
                }
                const Seen seen = remember(wd, path, links + static_cast<unsigned>(level));
                if (seen == Seen::New && placed) placed->push_back(wd);
                if (seen == Seen::Known || !dir) {
                    if (dir) ::closedir(dir);
                    continue;
                }
                {
                    std::lock_guard lock(mutex);
                    ++listings;
                }
                while (const dirent* entry = ::readdir(dir)) {
                    const std::string_view name = entry->d_name;
                    if (name == "." || name == "..") continue;
                    bool folder = entry->d_type == DT_DIR;
                    bool link = entry->d_type == DT_LNK;
                    if (entry->d_type == DT_UNKNOWN) {
                        struct ::stat st{};
                        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                            folder = S_ISDIR(st.st_mode);
                            link = S_ISLNK(st.st_mode);
                        }
                    }
                    if (link && follow_symlinks) {
                        struct ::stat st{};
                        folder = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
                    }
                    std::string child = join(path, name);
                    if (found) found->push_back(Event{Kind::Create, folder ? Detail::Folder : Detail::File, {child}});
                    if (!folder) continue;
                    const std::size_t next = level + (link ? 1 : 0);
                    if (next >= levels.size()) levels.resize(next + 1);
                    levels[next].push_back(std::move(child));
                }
                ::closedir(dir);
            }
        }
        return {};
    }

    void deliver(const Result& result) {
        if (stopped.load(std::memory_order_acquire)) return;
        callback(result);
    }

    // Turns one inotify event into the events it stands for, in order, and keeps the watches
    // in step with folders that appear and disappear.
    void translate(const inotify_event& ev, std::vector<Result>& out) {
        if (ev.mask & IN_Q_OVERFLOW) {
            out.push_back(Event{Kind::Other, Detail::Overflow, {}});
            return;
        }
        const auto folder = folder_of(ev.wd);
        if (ev.mask & IN_IGNORED) {
            watch_gone(ev.wd);
            return;
        }
        if (!folder) return;  // a watch we have let go
        const bool is_dir = ev.mask & IN_ISDIR;
        const std::string path = ev.len ? join(folder->path, std::string_view(ev.name)) : folder->path;
        // A created folder may have been filled before its watch was in place: its entries are
        // reported as created. A folder moved in came whole: only the move is reported.
        auto add_new = [&](bool created) {
            if (auto added = add_tree(path, folder->links, false, nullptr, created ? &out : nullptr); !added)
                out.push_back(std::unexpected(Error{added.error(), {path}}));
        };
        if (ev.mask & IN_CREATE) {
            out.push_back(Event{Kind::Create, is_dir ? Detail::Folder : Detail::File, {path}});
            if (is_dir) add_new(true);
        } else if (ev.mask & IN_DELETE) {
            out.push_back(Event{Kind::Remove, is_dir ? Detail::Folder : Detail::File, {path}});
        } else if (ev.mask & IN_DELETE_SELF) {
            out.push_back(Event{Kind::Remove, Detail::Any, {path}});
        } else if (ev.mask & IN_MODIFY) {
            out.push_back(Event{Kind::Modify, Detail::Data, {path}});
        } else if (ev.mask & IN_ATTRIB) {
            out.push_back(Event{Kind::Modify, Detail::Metadata, {path}});
        } else if (ev.mask & IN_MOVED_FROM) {
            out.push_back(Event{Kind::Modify, Detail::NameFrom, {path}});
            moved_from.emplace(ev.cookie, path);
            if (is_dir) forget_tree(path);
        } else if (ev.mask & IN_MOVED_TO) {
            out.push_back(Event{Kind::Modify, Detail::NameTo, {path}});
            if (moved_from && moved_from->first == ev.cookie) {
                out.push_back(Event{Kind::Modify, Detail::NameBoth, {std::move(moved_from->second), path}});
                moved_from.reset();
            }
            if (is_dir) add_new(false);
        } else if (ev.mask & IN_MOVE_SELF) {
            out.push_back(Event{Kind::Modify, Detail::Name, {path}});
        } else if (ev.mask & IN_CLOSE_WRITE) {
            out.push_back(Event{Kind::Access, Detail::CloseWrite, {path}});
        } else if (ev.mask & IN_OPEN) {
            out.push_back(Event{Kind::Access, Detail::Open, {path}});
        }
    }

    // The thread: wait for inotify or the wake-up, read everything queued, deliver it.
    static void run(std::shared_ptr<Inner> self) {
        alignas(inotify_event) char buffer[64 * 1024];
        std::vector<Result> batch;
        while (!self->stopped.load(std::memory_order_acquire)) {
            pollfd fds[2] = {{self->inotify_fd, POLLIN, 0}, {self->wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                self->deliver(std::unexpected(Error{util::os_error_text(errno), {}}));
                pause_after_error(*self);
                continue;
            }
            if (self->stopped.load(std::memory_order_acquire) || fds[1].revents) break;
            if (!fds[0].revents) continue;
            bool failed = false;
            for (;;) {
                const ssize_t n = ::read(self->inotify_fd, buffer, sizeof buffer);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN) {
                        batch.push_back(std::unexpected(Error{util::os_error_text(errno), {}}));
                        failed = true;
                    }
                    break;
                }
                if (n == 0) break;
                for (ssize_t at = 0; at < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                    self->translate(*ev, batch);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
                for (auto& r : batch) self->deliver(r);
                batch.clear();
                if (self->stopped.load(std::memory_order_acquire)) break;
            }
            for (auto& r : batch) self->deliver(r);
            batch.clear();
            if (failed) pause_after_error(*self);
        }
        self->callback = nullptr;  // releases what the callback owns
    }

    // After a failed read: wait a second (or for the wake-up) before trying again, so a
    // lasting failure does not spin.
    static void pause_after_error(Inner& self) {
        pollfd wake{self.wake_fd, POLLIN, 0};
        ::poll(&wake, 1, 1000);
    }
};

Watcher::Watcher(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
Watcher::Watcher(Watcher&&) noexcept = default;

Watcher& Watcher::operator=(Watcher&& other) noexcept {
    if (this != &other) {
        Watcher dropped(std::move(*this));
        inner_ = std::move(other.inner_);
    }
    return *this;
}

Watcher::~Watcher() {
    if (!inner_) return;
    inner_->stopped.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    while (::write(inner_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::expected<Watcher, std::string> Watcher::create(Callback callback, Options options) {
    auto inner = std::make_shared<Inner>();
    inner->follow_symlinks = options.follow_symlinks;
    inner->callback = std::move(callback);
    inner->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inner->inotify_fd < 0) return std::unexpected(util::os_error_text(errno));
    inner->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inner->wake_fd < 0) return std::unexpected(util::os_error_text(errno));
    try {
        std::thread(&Inner::run, inner).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(util::os_error_text(e.code().value()));
    }
    return Watcher(std::move(inner));
}

std::expected<void, std::string> Watcher::watch_recursive(const std::filesystem::path& dir) {
    std::string top = dir.native();
    if (!dir.is_absolute()) {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(util::os_error_text(ec.value()));
        top = join(cwd.native(), top);
    }
    std::vector<int> placed;
    auto added = inner_->add_tree(top, 0, true, &placed);
    if (!added) inner_->forget(placed);
    return added;
}

std::size_t Watcher::watch_count() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->by_wd.size();
}

Watcher::Stats Watcher::watch_stats() const {
    std::lock_guard lock(inner_->mutex);
    Stats stats{inner_->by_wd.size(), inner_->listings, {}};
    for (const auto& [wd, entry] : inner_->by_wd) stats.names.push_back(entry.path);
    std::sort(stats.names.begin(), stats.names.end());
    return stats;
}

}  // namespace forklume_lib::platform::watch
