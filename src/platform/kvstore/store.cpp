#include "platform/kvstore/kvstore.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/util/fd.hpp"
#include "platform/util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace forklume_lib::platform::kvstore {

namespace {

constexpr std::string_view TARGET = "forklume_lib::platform::kvstore";

std::string system_message(int errnum) {
    char buf[256];
    return std::string(strerror_r(errnum, buf, sizeof buf));  // GNU form: answers the message
}

std::string_view error_kind_name(int errnum) {
    switch (errnum) {
        case EPERM:
        case EACCES: return "PermissionDenied";
        case ENOENT: return "NotFound";
        case EEXIST: return "AlreadyExists";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EFBIG: return "FileTooLarge";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        case ENOMEM: return "OutOfMemory";
        case EAGAIN: return "WouldBlock";
        case EMLINK: return "TooManyLinks";
        default: return "Uncategorized";
    }
}

// Reads a whole regular file; the error number when it cannot be opened or read.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    const auto file = util::FileDescriptor::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!file) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The file's object, or why there is none.
std::expected<nlohmann::json, StoreError> read_store_object(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(StoreError::io(bytes.error()));
    auto value = json::parse(*bytes);
    if (!value || !value->is_object()) return std::unexpected(StoreError::not_an_object());
    return std::move(*value);
}

// The store's starting contents: the file's object, or an empty object for anything else.
nlohmann::json read_store_file(const std::filesystem::path& path) {
    auto value = read_store_object(path);
    return value ? std::move(*value) : nlohmann::json::object();
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A temporary file of ours is named "." + the store file's name + TEMP_MARK + the writing
// process's id + "-" + a number, e.g. ".cache.dat.forklume-save-4242-7": nothing else in the
// folder takes that form. While it is being written the writer holds an exclusive lock on it.
constexpr std::string_view TEMP_MARK = ".forklume-save-";

std::string temp_name(const std::string& file_name, unsigned number) {
    return fmt::format(".{}{}{}-{}", file_name, TEMP_MARK, ::getpid(), number);
}

// The writer's process id when name is one of our temporary files for file_name.
std::optional<pid_t> temp_writer(std::string_view name, const std::string& file_name) {
    const std::string prefix = "." + file_name + std::string(TEMP_MARK);
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto all_digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view pid_text = name.substr(0, dash);
    if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return std::nullopt;
    long pid = 0;
    std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The file a write to path replaces: a link is followed, as writing through it would.
std::filesystem::path write_target(const std::filesystem::path& path) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::filesystem::path target = real;
            std::free(real);
            return target;
        }
    }
    return path;
}

// Removes the temporary files that writes of the store file at path left behind when their
// process ended during the write (killed, crashed, powered off). A file is removed only when
// its name is ours for this store, it is a regular file owned by this user, its writer's
// process no longer runs and nobody holds its lock: a save running now in another process
// keeps its file.
void remove_stale_temporaries(const std::filesystem::path& path) {
    const std::filesystem::path target = write_target(path);
    const std::string file_name = target.filename().string();
    auto folder = util::FileDescriptor::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder) return;
    DIR* dir = ::fdopendir(folder.get());
    if (!dir) return;
    const int dfd = folder.release();  // closedir closes it
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const auto writer = temp_writer(entry->d_name, file_name);
        if (!writer) continue;
        if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;  // the writer may still run
        // Closed (its lock released) at the end of the turn.
        const auto file =
            util::FileDescriptor::open_at(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (!file) continue;
        struct stat st {};
        const bool ours = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        if (ours && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) stale.emplace_back(entry->d_name);
    }
    for (const auto& name : stale) {
        if (::unlinkat(dfd, name.c_str(), 0) == 0)
            log::debug(TARGET, "removed the stale temporary file {}", util::quoted((target.parent_path() / name).string()));
    }
    ::closedir(dir);  // closes dfd
}

struct Registry {
    std::mutex mutex;
    std::map<std::filesystem::path, std::shared_ptr<Store>> by_path;
    std::map<StoreId, std::shared_ptr<Store>> by_id;
    StoreId next_id = 1;
};

// Lives until the process ends (never destroyed, so no timer outlives its store at exit).
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

// ---- StoreError ----

StoreError StoreError::unknown_path() { return StoreError(Kind::UnknownPath, 0, {}); }
StoreError StoreError::invalid_name(std::string name) { return StoreError(Kind::InvalidName, 0, std::move(name)); }
StoreError StoreError::io(int errnum) { return StoreError(Kind::Io, errnum, {}); }
StoreError StoreError::not_an_object() { return StoreError(Kind::NotAnObject, 0, {}); }

std::string StoreError::plain() const {
    switch (kind_) {
        case Kind::UnknownPath: return "unknown path";
        case Kind::InvalidName: return "invalid store name " + util::quoted(detail_) + ": not a plain file name";
        case Kind::NotAnObject: return "the store file holds no JSON object";
        case Kind::Io: break;
    }
    return util::os_error_text(errnum_);
}

std::string StoreError::diagnostic() const {
    switch (kind_) {
        case Kind::UnknownPath: return "UnknownPath";
        case Kind::InvalidName: return "InvalidName(" + util::quoted(detail_) + ")";
        case Kind::NotAnObject: return "NotAnObject";
        case Kind::Io: break;
    }
    return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", errnum_, error_kind_name(errnum_),
                       util::quoted(system_message(errnum_)));
}

// ---- writing a file ----

std::expected<void, StoreError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(StoreError::io(ec.value()));

    // A link is followed, as writing through it would: its target is the file replaced.
    const std::filesystem::path target = write_target(path);

    // An existing file must be writable by us, as truncating it would require.
    struct stat st {};
    bool exists = false;
    if (const auto existing = util::FileDescriptor::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        exists = ::fstat(existing.get(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            // Not a regular file (a device, a pipe): written in place, never replaced.
            if (!write_all(existing.get(), bytes)) return std::unexpected(StoreError::io(errno));
            return {};
        }
    } else if (errno != ENOENT) {
        return std::unexpected(StoreError::io(errno));
    }

    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = target.parent_path();
    std::filesystem::path temp;
    util::FileDescriptor file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temp = dir / temp_name(target.filename().string(), counter.fetch_add(1));
        file = util::FileDescriptor::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (!file && errno != EEXIST) break;
    }
    if (!file) return std::unexpected(StoreError::io(errno));
    (void)::flock(file.get(), LOCK_EX);  // held until the file is closed: see remove_stale_temporaries

    auto fail = [&](int err) {
        file.reset();
        ::unlink(temp.c_str());
        return std::unexpected(StoreError::io(err));
    };
    if (exists) {
        (void)::fchmod(file.get(), st.st_mode & 07777);
        if (::geteuid() == 0) (void)::fchown(file.get(), st.st_uid, st.st_gid);
    }
    if (!write_all(file.get(), bytes)) return fail(errno);
    if (::fsync(file.get()) != 0) return fail(errno);
    if (file.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    if (const auto folder = util::FileDescriptor::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        (void)::fsync(folder.get());  // makes the rename itself durable
    return {};
}

// ---- Store ----

Store::Store(StoreId id, std::filesystem::path path, nlohmann::json data)
    : id_(id), path_(std::move(path)), data_(std::move(data)) {}

Store::~Store() { stop_autosave(); }

std::optional<nlohmann::json> Store::get(std::string_view key) const {
    std::lock_guard lock(data_mutex_);
    const auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool Store::has(std::string_view key) const {
    std::lock_guard lock(data_mutex_);
    return data_.contains(key);
}

void Store::set(std::string key, nlohmann::json value) {
    {
        std::lock_guard lock(data_mutex_);
        data_[std::move(key)] = std::move(value);
    }
    schedule_autosave();
}

bool Store::remove(std::string_view key) {
    bool removed;
    {
        std::lock_guard lock(data_mutex_);
        const auto it = data_.find(key);
        removed = it != data_.end();
        if (removed) data_.erase(it);
    }
    if (removed) schedule_autosave();
    return removed;
}

void Store::clear() {
    {
        std::lock_guard lock(data_mutex_);
        data_ = nlohmann::json::object();
    }
    schedule_autosave();
}

nlohmann::json Store::snapshot() const {
    std::lock_guard lock(data_mutex_);
    return data_;
}

std::size_t Store::length() const {
    std::lock_guard lock(data_mutex_);
    return data_.size();
}

std::expected<void, StoreError> Store::save() {
    {
        std::lock_guard lock(timer_mutex_);
        deadline_.reset();
    }
    timer_cv_.notify_all();
    return write_file();
}

std::expected<void, StoreError> Store::reload() {
    auto value = read_store_object(path_);  // read outside the lock
    if (!value) return std::unexpected(std::move(value.error()));
    {
        std::lock_guard lock(timer_mutex_);
        deadline_.reset();
    }
    timer_cv_.notify_all();
    std::lock_guard lock(data_mutex_);
    data_ = std::move(*value);
    return {};
}

std::expected<void, StoreError> Store::write_file() {
    std::lock_guard lock(data_mutex_);
    return write_file_atomically(path_, json::to_pretty_text(data_));
}

void Store::schedule_autosave() {
    {
        std::lock_guard lock(timer_mutex_);
        deadline_ = std::chrono::steady_clock::now() + AUTOSAVE_DELAY;
        if (!timer_.joinable()) timer_ = std::jthread([this](std::stop_token stop) { autosave_loop(stop); });
    }
    timer_cv_.notify_all();
}

void Store::stop_autosave() {
    std::jthread timer;
    {
        std::lock_guard lock(timer_mutex_);
        deadline_.reset();
        timer = std::move(timer_);
    }
    if (timer.joinable()) {
        timer.request_stop();
        timer.join();
    }
}

void Store::autosave_loop(std::stop_token stop) {
    std::unique_lock lock(timer_mutex_);
    while (!stop.stop_requested()) {
        if (!deadline_) {
            timer_cv_.wait(lock, stop, [&] { return deadline_.has_value(); });
            continue;
        }
        const auto due = *deadline_;
        // Woken early by a new change (deadline moved), a save (deadline cleared) or a stop.
        if (timer_cv_.wait_until(lock, stop, due, [&] { return deadline_ != due; })) continue;
        if (stop.stop_requested()) break;
        deadline_.reset();
        lock.unlock();
        (void)write_file();  // a failed automatic save is dropped without a message
        lock.lock();
    }
}

// ---- registry ----

std::expected<std::shared_ptr<Store>, StoreError> open_store(std::string_view name) {
    if (!is_plain_file_name(name)) return std::unexpected(StoreError::invalid_name(std::string(name)));
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(StoreError::unknown_path());
    std::filesystem::path path = *dir / std::string(name);

    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (const auto it = r.by_path.find(path); it != r.by_path.end()) return it->second;
    remove_stale_temporaries(path);
    auto store = std::make_shared<Store>(r.next_id++, path, read_store_file(path));
    r.by_path.emplace(std::move(path), store);
    r.by_id.emplace(store->id(), store);
    return store;
}

std::shared_ptr<Store> find_store(StoreId id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_id.find(id);
    return it == r.by_id.end() ? nullptr : it->second;
}

void save_all_at_exit() {
    std::vector<std::shared_ptr<Store>> stores;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [id, store] : r.by_id) stores.push_back(store);
    }
    for (const auto& store : stores) {
        store->stop_autosave();
        if (auto saved = store->save(); !saved)
            log::error(TARGET, "failed to save store {} with error {}", util::quoted(store->path().string()),
                       saved.error().diagnostic());
    }
}

}  // namespace forklume_lib::platform::kvstore
