// The JSON key-value store behind "cache.dat", "settings.dat" and "workspaces.json".
//
// A store is one JSON object in one file of the per-user data folder. The process keeps one
// Store per file (a registry by full path, each with a small numeric id for the page), reads
// the file once, at the first opening, and writes it whole: 100 ms after the last change
// (each change restarts that delay), at once on save(), and once more at exit through
// save_all_at_exit(). A file is replaced by writing a temporary file beside it, flushing it
// to disk and renaming it over the old one, so a failed write leaves the old file whole.
// A temporary file that a write left behind because its process ended during the write is
// removed when the store is next opened (see open_store).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace forklume_lib::platform::kvstore {

inline constexpr const char* APP_IDENTIFIER = "com.forklume.app";
inline constexpr std::chrono::milliseconds AUTOSAVE_DELAY{100};

// The per-user data folder: $XDG_DATA_HOME when absolute, else $HOME/.local/share,
// else the password database's home + /.local/share; then "com.forklume.app".
std::expected<std::filesystem::path, std::string> app_data_dir();

// Why a store could not be opened or written. plain() is the short description,
// diagnostic() names the kind of failure with its details, e.g.
//   plain:      Permission denied (os error 13)
//   diagnostic: Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })
class StoreError {
public:
    enum class Kind { UnknownPath, InvalidName, Io, NotAnObject };

    static StoreError unknown_path();
    static StoreError invalid_name(std::string name);
    static StoreError io(int errnum);
    // The file was read but holds no JSON object that the store's reader accepts.
    static StoreError not_an_object();

    Kind kind() const { return kind_; }
    int os_error() const { return errnum_; }
    std::string plain() const;
    std::string diagnostic() const;

private:
    StoreError(Kind kind, int errnum, std::string detail) : kind_(kind), errnum_(errnum), detail_(std::move(detail)) {}
    Kind kind_;
    int errnum_;
    std::string detail_;
};

// Resource id of a store object, as the page's store commands use it.
using StoreId = std::uint32_t;

// One store file's contents in memory. Thread-safe; shared by every user of the file.
class Store {
public:
    Store(StoreId id, std::filesystem::path path, nlohmann::json data);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    StoreId id() const { return id_; }
    const std::filesystem::path& path() const { return path_; }

    // A copy of the key's value, or nothing.
    std::optional<nlohmann::json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    // Replaces the key's value whole and starts the automatic save.
    void set(std::string key, nlohmann::json value);
    // Removes the key; when it was present, starts the automatic save. Answers whether it was.
    bool remove(std::string_view key);
    // Removes every key and starts the automatic save.
    void clear();
    // A copy of the whole object (for listing keys, values and entries).
    nlohmann::json snapshot() const;
    std::size_t length() const;

    // Writes the file now and cancels a pending automatic save.
    std::expected<void, StoreError> save();
    // Reads the file again and takes its object as the store's values, dropping unsaved
    // changes and a pending automatic save. A file that cannot be read or holds no JSON
    // object fails and leaves the values as they were.
    std::expected<void, StoreError> reload();

    // Ends the automatic-save timer (a pending save is dropped); a later change starts it again.
    void stop_autosave();

private:
    void schedule_autosave();
    void autosave_loop(std::stop_token stop);
    std::expected<void, StoreError> write_file();

    const StoreId id_;
    const std::filesystem::path path_;

    mutable std::mutex data_mutex_;  // the map; held while the file is written
    nlohmann::json data_;

    std::mutex timer_mutex_;  // the pending automatic save
    std::condition_variable_any timer_cv_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::jthread timer_;
};

// Opens the store file `name` ("cache.dat") in the per-user data folder: answers the object
// already registered for that file, or reads the file into a new one (missing, unreadable,
// non-JSON or non-object content gives an empty store). Opening a file for the first time
// also removes the temporary files that its writes in processes that have ended left behind
// (only files named as ours, owned by this user and locked by no running writer). Fails when
// the data folder cannot be determined, or when name is not a plain file name (no folders,
// not "." or "..").
std::expected<std::shared_ptr<Store>, StoreError> open_store(std::string_view name);

// The store object with that id, or null.
std::shared_ptr<Store> find_store(StoreId id);

// Saves every store opened during the run once more, changed or not; each failure is logged
// at error level as: failed to save store "<path>" with error <diagnostic form>.
// Called by the shell when its event loop ends (and by forklume-invoke before it exits).
void save_all_at_exit();

// Writes bytes to path through a temporary file in the same folder (created with the missing
// folders), flushed to disk and renamed over path; keeps an existing file's permissions.
// An existing file that this process may not write is not replaced.
std::expected<void, StoreError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace forklume_lib::platform::kvstore
