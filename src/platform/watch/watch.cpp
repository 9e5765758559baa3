#include "platform/watch/watch.hpp"

#include "platform/util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct FolderId {
    dev_t dev;
    ino_t ino;
};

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

    // The watches: wd -> the paths it is watched through (the first one names its events),
    // path -> wd. Guarded by mutex; touched by watch_recursive() and by the thread.
    struct Entry {
        std::vector<std::string> paths;
    };
    mutable std::mutex mutex;
    std::unordered_map<int, Entry> by_wd;
    std::map<std::string, int> by_path;

    // The thread's own: the latest IN_MOVED_FROM, waiting for its IN_MOVED_TO.
    std::optional<std::pair<std::uint32_t, std::string>> moved_from;

    ~Inner() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Registers path as watched through wd; answers whether the path is new.
    bool remember(int wd, const std::string& path) {
        std::lock_guard lock(mutex);
        auto [it, inserted] = by_path.emplace(path, wd);
        if (!inserted) {
            if (it->second == wd) return false;
            const int old = std::exchange(it->second, wd);  // the path now names another folder
            if (forget_locked(path, old)) ::inotify_rm_watch(inotify_fd, old);
        }
        by_wd[wd].paths.push_back(path);
        return true;
    }

    // Drops path from wd's paths; answers whether wd has no path left (the caller then removes it).
    bool forget_locked(const std::string& path, int wd) {
        const auto found = by_wd.find(wd);
        if (found == by_wd.end()) return false;
        auto& paths = found->second.paths;
        std::erase(paths, path);
        if (!paths.empty()) return false;
        by_wd.erase(found);
        return true;
    }

    void forget(const std::vector<std::pair<int, std::string>>& placed) {
        std::vector<int> drop;
        {
            std::lock_guard lock(mutex);
            for (const auto& [wd, path] : placed) {
                const auto it = by_path.find(path);
                if (it == by_path.end() || it->second != wd) continue;
                by_path.erase(it);
                if (forget_locked(path, wd)) drop.push_back(wd);
            }
        }
        for (int wd : drop) ::inotify_rm_watch(inotify_fd, wd);
    }

    // Stops watching path and every folder below it (it was moved away).
    void forget_tree(const std::string& path) {
        std::vector<int> drop;
        {
            std::lock_guard lock(mutex);
            const std::string below = join(path, "");
            auto it = by_path.find(path);
            std::vector<std::pair<std::string, int>> gone;
            if (it != by_path.end()) gone.emplace_back(it->first, it->second);
            for (it = by_path.lower_bound(below); it != by_path.end() && it->first.starts_with(below); ++it)
                gone.emplace_back(it->first, it->second);
            for (const auto& [p, wd] : gone) {
                by_path.erase(p);
                if (forget_locked(p, wd)) drop.push_back(wd);
            }
        }
        for (int wd : drop) ::inotify_rm_watch(inotify_fd, wd);
    }

    // The watch's inotify went away (folder deleted, file system unmounted, or removed by us).
    void watch_gone(int wd) {
        std::lock_guard lock(mutex);
        const auto found = by_wd.find(wd);
        if (found == by_wd.end()) return;
        for (const auto& p : found->second.paths) {
            const auto it = by_path.find(p);
            if (it != by_path.end() && it->second == wd) by_path.erase(it);
        }
        by_wd.erase(found);
    }

    std::optional<std::string> folder_of(int wd) const {
        std::lock_guard lock(mutex);
        const auto found = by_wd.find(wd);
        if (found == by_wd.end() || found->second.paths.empty()) return std::nullopt;
        return found->second.paths.front();
    }

    // Places watches on top and every folder below it. A folder below top that vanished is
    // skipped, and so is the content of a folder that cannot be listed. On the first failure
    // to place a watch: the error text; placed (when given) lists what this call registered.
    // found (when given) gets a create event for every entry listed below top: for a folder
    // that has just appeared, what was made in it before its watch was in place.
    std::expected<void, std::string> add_tree(const std::string& top, bool root,
                                              std::vector<std::pair<int, std::string>>* placed,
                                              std::vector<Result>* found = nullptr) {
        struct Frame {
            std::string path;
            FolderId id{};
            std::ptrdiff_t parent = -1;
        };
        std::vector<Frame> frames;
        std::vector<std::size_t> stack;
        frames.push_back({top, {}, -1});
        stack.push_back(0);
        while (!stack.empty()) {
            const std::size_t index = stack.back();
            stack.pop_back();
            const bool is_top = index == 0;
            // Only a folder given to watch_recursive must exist; one found on the way, or one
            // that just appeared, may be gone already, leaving nothing to watch.
            const bool may_vanish = !(is_top && root);
            const std::string path = frames[index].path;

            DIR* dir = ::opendir(path.c_str());
            if (!dir) {
                const int err = errno;
                if (may_vanish && (err == ENOENT || err == ENOTDIR)) continue;
                if (err != EACCES) return std::unexpected(watch_error_text(err, path));
                // Not listable: watch it if the system lets us (its content stays unwatched).
            }
            if (dir) {
                struct ::stat st{};
                if (::fstat(::dirfd(dir), &st) == 0) {
                    frames[index].id = {st.st_dev, st.st_ino};
                    bool loop = false;
                    for (auto p = frames[index].parent; p >= 0; p = frames[static_cast<std::size_t>(p)].parent) {
                        const auto& a = frames[static_cast<std::size_t>(p)].id;
                        if (a.dev == st.st_dev && a.ino == st.st_ino) {
                            loop = true;
                            break;
                        }
                    }
                    if (loop) {
                        ::closedir(dir);
                        continue;
                    }
                }
            }

            std::uint32_t mask = FOLDER_MASK | IN_ONLYDIR | IN_MASK_ADD;
            if (is_top && root) mask |= ROOT_EXTRA_MASK;
            if (!follow_symlinks) mask |= IN_DONT_FOLLOW;
            const int wd = ::inotify_add_watch(inotify_fd, path.c_str(), mask);
            if (wd < 0) {
                const int err = errno;
                if (dir) ::closedir(dir);
                if (may_vanish && (err == ENOENT || err == ENOTDIR)) continue;
                return std::unexpected(watch_error_text(err, path));
            }
            if (remember(wd, path) && placed) placed->emplace_back(wd, path);
            if (!dir) continue;

            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                bool folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN || (entry->d_type == DT_LNK && follow_symlinks)) {
                    struct ::stat st{};
                    const int flags = follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
                    folder = ::fstatat(::dirfd(dir), entry->d_name, &st, flags) == 0 && S_ISDIR(st.st_mode);
                }
                if (found) found->push_back(Event{Kind::Create, folder ? Detail::Folder : Detail::File, {join(path, name)}});
                if (!folder) continue;
                frames.push_back({join(path, name), {}, static_cast<std::ptrdiff_t>(index)});
                stack.push_back(frames.size() - 1);
            }
            ::closedir(dir);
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
        const std::string path = ev.len ? join(*folder, std::string_view(ev.name)) : *folder;
        // A created folder may have been filled before its watch was in place: its entries are
        // reported as created. A folder moved in came whole: only the move is reported.
        auto add_new = [&](bool created) {
            if (auto added = add_tree(path, false, nullptr, created ? &out : nullptr); !added)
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
    std::vector<std::pair<int, std::string>> placed;
    auto added = inner_->add_tree(top, true, &placed);
    if (!added) inner_->forget(placed);
    return added;
}

std::size_t Watcher::watch_count() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->by_wd.size();
}

}  // namespace forklume_lib::platform::watch
