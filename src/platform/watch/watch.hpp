// Our recursive folder watcher on inotify.
//
// A Watcher owns one inotify instance and one thread that reads it and calls the
// callback, one event (or one error) at a time. watch_recursive() places a watch on
// a folder and on every folder below it, following symbolic links to folders; folders
// later created in, or moved into, a watched folder are watched as they appear, and
// folders moved out stop being watched. Each folder (device, inode) is watched and
// listed once, however many paths lead to it, so link cycles, links to "/" and many
// links to one folder cost no more than the distinct folders they reach. Paths are
// formed like the workspace tree's: the watched folder's text joined with the entry's
// name by one "/" (no "/" added when the text already ends in one); a folder that
// several paths reach is reported under the one through the fewest links, which for a
// folder that the tree lists is the tree's own path (the tree never enters a link). A
// relative folder is taken relative to the current folder, so every reported path is
// absolute.
//
// The inotify mask leaves IN_OPEN out (FOLDER_MASK): every listing and read inside
// the tree, the program's own scans included, would otherwise queue events that
// record no change, fill the kernel's queue (which then overflows and loses real
// changes) and wake this thread for nothing.
//
// Dropping the Watcher ends the watch and its thread without waiting: the thread
// is woken through an eventfd, calls the callback no more, releases it, and closes
// the inotify instance (which releases every watch).
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace forklume_lib::platform::watch {

// What happened to a path.
enum class Kind { Any, Access, Create, Modify, Remove, Other };

// The finer kind of an event.
enum class Detail {
    Any,         // no finer kind: a watched root removed
    File,        // Create / Remove of a file
    Folder,      // Create / Remove of a folder
    Data,        // Modify: contents written (IN_MODIFY)
    Metadata,    // Modify: permissions, owner, times, links (IN_ATTRIB)
    NameFrom,    // Modify: renamed away, the old path (IN_MOVED_FROM)
    NameTo,      // Modify: renamed here, the new path (IN_MOVED_TO)
    NameBoth,    // Modify: a rename within the watch, old path then new path
    Name,        // Modify: a watched root itself was moved (IN_MOVE_SELF)
    Open,        // Access: opened (IN_OPEN, only when asked for in the mask)
    CloseWrite,  // Access: closed after writing (IN_CLOSE_WRITE)
    Overflow,    // Other: the kernel's queue overflowed and events were lost; no path
};

struct Event {
    Kind kind = Kind::Any;
    Detail detail = Detail::Any;
    std::vector<std::string> paths;  // raw bytes of the paths, in the order above
};

struct Error {
    std::string message;
    std::vector<std::string> paths;  // the paths concerned, when there are any
};

// The debug form of an error: Error { message: "...", paths: ["...", ...] }.
std::string debug_form(const Error& error);

using Result = std::expected<Event, Error>;
using Callback = std::function<void(const Result&)>;

// Every watched folder: IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
// | IN_CREATE | IN_DELETE (0x3ce: no IN_OPEN, see above).
inline constexpr std::uint32_t FOLDER_MASK =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
// A folder given to watch_recursive also gets IN_DELETE_SELF | IN_MOVE_SELF (0xc00).
inline constexpr std::uint32_t ROOT_EXTRA_MASK = IN_DELETE_SELF | IN_MOVE_SELF;

struct Options {
    bool follow_symlinks = true;
};

class Watcher {
public:
    // Opens the inotify instance and starts the thread; the callback is called only on that thread.
    static std::expected<Watcher, std::string> create(Callback callback, Options options = {});

    Watcher(Watcher&&) noexcept;
    Watcher& operator=(Watcher&&) noexcept;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher();  // ends the watch; does not wait for the thread

    // Watches dir and every folder below it at this moment. Returns once all of them are
    // watched, or with the first failure's text; a failed call releases every watch it
    // placed. A folder below dir that vanishes while the call walks the tree is skipped:
    // there is nothing left to watch there.
    std::expected<void, std::string> watch_recursive(const std::filesystem::path& dir);

    // The number of folders watched now (the distinct inotify watches).
    std::size_t watch_count() const;

    // What the watch costs: the folders watched, the folder listings the walks have made so
    // far (one per folder, however many paths reach it), and the name of each watch (the
    // path its events are reported under), sorted.
    struct Stats {
        std::size_t watches = 0;
        std::size_t listings = 0;
        std::vector<std::string> names;
    };
    Stats watch_stats() const;

    struct Inner;

private:
    explicit Watcher(std::shared_ptr<Inner> inner);
    std::shared_ptr<Inner> inner_;
};

}  // namespace forklume_lib::platform::watch
