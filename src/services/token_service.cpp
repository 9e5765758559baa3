#include "services/token_service.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/util/fd.hpp"
#include "platform/util/text.hpp"
#include "services/file_service.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace forklume_lib::services::token_service {

std::atomic<std::uint64_t> TOKEN_RPC_CALLS{0};

namespace {

namespace log = platform::log;
namespace util = platform::util;
namespace cache = cache_service;
using platform::bpe::Encoder;

constexpr std::string_view TARGET = "forklume_lib::services::token_service";

// Text is counted a chunk at a time once this much is buffered.
constexpr std::size_t kChunk = std::size_t{4} << 20;
// Text at least twice this long is counted in pieces of about this length side by side, so
// that one large file does not hold up the end of a call on one thread.
constexpr std::size_t kPiece = std::size_t{256} << 10;

// What a per-file task ended with: its value, or (no value) the description of how it failed
// to finish.
template <class T>
struct TaskOutcome {
    std::optional<T> value;
    std::string failure;
};

// Runs work(i) for i in [0, n) as one task each on the runtime and waits for all of them.
// The tasks are made by splitting the range on the threads that take them (not spawned one
// by one from the calling thread, which would be a serial share of a large call). A task
// that throws is reported as not finished, with the exception's description.
template <class T, class Work>
std::vector<TaskOutcome<T>> run_tasks(std::size_t n, Work&& work) {
    std::vector<TaskOutcome<T>> out(n);
    platform::runtime::run_in_arena([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, n, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) {
                    try {
                        out[i].value.emplace(work(i));
                    } catch (const std::exception& e) {
                        out[i].failure =
                            std::string("task ") + std::to_string(i) + " panicked with message \"" + e.what() + "\"";
                    } catch (...) {
                        out[i].failure = "task " + std::to_string(i) + " panicked";
                    }
                }
            },
            tbb::simple_partitioner());
    });
    return out;
}

// The count of text (valid UTF-8). A long text is cut where Encoder::safe_split allows (the
// counts of the pieces then add up to the text's) and its pieces counted side by side.
std::uint64_t count_text(const Encoder& tokenizer, std::string_view text) {
    if (text.size() < 2 * kPiece) return tokenizer.count(text);
    std::vector<std::string_view> pieces;
    while (text.size() >= 2 * kPiece) {
        // The last place to cut within the first kPiece bytes; a text without one (a minified
        // line) is searched further, in windows twice as long each time.
        std::size_t cut = 0;
        for (std::size_t window = kPiece; cut == 0 && window < text.size(); window *= 2)
            cut = Encoder::safe_split(text.substr(0, window));
        if (cut == 0) break;
        pieces.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    pieces.push_back(text);
    std::vector<std::uint64_t> counts(pieces.size());
    // Isolated: while it waits for the pieces this thread takes no other file's task, so
    // files (and their buffers) never pile up on one thread.
    platform::runtime::run_in_arena([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(std::size_t{0}, pieces.size(),
                              [&](std::size_t i) { counts[i] = tokenizer.count(pieces[i]); });
        });
    });
    std::uint64_t total = 0;
    for (const std::uint64_t n : counts) total += n;
    return total;
}

// What the first, side-by-side pass learns of a listed path: the binary test's answer,
// then the modification seconds (read right after the test, as the in-order pass used to).
struct Probe {
    file_service::BinaryTest test = file_service::BinaryTest::Unreadable;
    std::expected<std::uint64_t, std::string> secs = std::unexpected(std::string());
};

}  // namespace

std::expected<Encoder, std::string> build_tokenizer() { return platform::bpe::encoder_for_model("gpt-4o"); }

std::expected<std::uint64_t, std::string> count_file_tokens(const std::string& path, const Encoder* tokenizer) {
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    // Non-blocking, so that a FIFO put in the file's place after the binary test cannot stall the read.
    const auto file = util::FileDescriptor::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!file) return std::unexpected(util::os_error_text(errno));
    // Only a regular file is read: a device put in its place (/dev/zero) would never end.
    struct ::stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(util::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(util::os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::size_t capacity = kChunk;
    if (static_cast<std::size_t>(st.st_size) < kChunk)
        capacity = static_cast<std::size_t>(st.st_size) + 1;  // one byte more finds the end in one read

    std::string buffer(capacity, '\0');
    std::size_t have = 0;
    std::uint64_t total = 0;
    // Checks and counts buffer[0, n).
    const auto take = [&](std::size_t n) -> bool {
        const std::string_view text(buffer.data(), n);
        if (!util::is_valid_utf8(text)) return false;
        if (tokenizer) total += count_text(*tokenizer, text);
        return true;
    };
    for (;;) {
        if (have == buffer.size()) buffer.resize(buffer.size() < kChunk ? kChunk : buffer.size() * 2);
        const ssize_t n = ::read(file.get(), buffer.data() + have, buffer.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(util::os_error_text(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have < kChunk) continue;
        // Count what lies before the last place where the text may be cut; keep the rest.
        const std::size_t cut = Encoder::safe_split(std::string_view(buffer.data(), have));
        if (cut == 0) continue;  // no such place yet: read on into a larger buffer
        if (!take(cut)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        std::memmove(buffer.data(), buffer.data() + cut, have - cut);
        have -= cut;
    }
    if (!take(have)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return total;
}

std::expected<TokenCounts, std::string> calculate_tokens_for_files(const std::vector<std::string>& file_paths,
                                                                   cache::CacheState& state) {
    const std::uint64_t call = TOKEN_RPC_CALLS.fetch_add(1) + 1;
    log::debug(TARGET, "calculate_tokens_for_files() call #{}", call);
    auto tokenizer = build_tokenizer();
    if (!tokenizer) return std::unexpected("Failed to initialize tokenizer: " + tokenizer.error());

    TokenCounts reply;
    std::vector<std::pair<std::string, std::uint64_t>> queue;  // (path, seconds; 0 = unknown)
    bool cache_written = false;

    // The binary tests read every listed file whole; they run side by side up front, each
    // followed by the read of the file's modification time, and their answers are then
    // taken path by path in list order (the cache lookups and the log lines stay in order).
    auto probes = run_tasks<Probe>(file_paths.size(), [&](std::size_t i) {
        Probe probe;
        probe.test = file_service::binary_test(file_paths[i]);
        probe.secs = cache::get_current_modified_secs(file_paths[i]);
        return probe;
    });
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
        const std::string& path = file_paths[i];
        // A lost probe counts as a file that could not be read; its time is read here.
        Probe probe;
        if (probes[i].value)
            probe = std::move(*probes[i].value);
        else
            probe.secs = cache::get_current_modified_secs(path);
        const auto test = probe.test;
        const auto& secs = probe.secs;
        if (test != file_service::BinaryTest::Text) {
            log::info(TARGET, "Skipping binary file: {}", path);
            reply[path] = 0;
            if (secs && test == file_service::BinaryTest::Unreadable) {
                // Its 0 says nothing about its content: cached, it would outlive a fix of
                // the file's permissions (which leaves the modification time as it was).
                log::debug(TARGET, "Could not read {}. Not caching.", path);
            } else if (secs) {
                if (const auto updated = cache::update_cache(path, *secs, 0, state))
                    cache_written = true;
                else
                    log::error(TARGET, "Failed to update cache for binary file {}: {}", path, updated.error());
            } else {
                log::error(TARGET, "Could not get modification time for binary file {}. Not caching.", path);
            }
            continue;
        }
        if (!secs) {
            log::error(TARGET, "Failed to get metadata for {}: {}. Skipping cache check.", path, secs.error());
            queue.emplace_back(path, 0);
            continue;
        }
        const auto cached = cache::check_cache(path, *secs, state);
        if (!cached) return std::unexpected(cached.error());
        if (*cached) {
            log::debug(TARGET, "Cache hit for {}: {} tokens", path, **cached);
            reply[path] = **cached;
        } else {
            log::debug(TARGET, "Cache miss/stale for {}. Will calculate.", path);
            queue.emplace_back(path, *secs);
        }
    }

    if (queue.empty()) {
        log::debug(TARGET, "All token counts retrieved from cache.");
    } else {
        log::info(TARGET, "Calculating tokens for {} files...", queue.size());
        const Encoder& shared = *tokenizer;
        const auto results = run_tasks<std::expected<std::uint64_t, std::string>>(queue.size(), [&](std::size_t i) {
            const std::string& path = queue[i].first;
            auto counted = count_file_tokens(path, &shared);
            if (!counted) log::error(TARGET, "Failed to read file {}: {}", path, counted.error());
            return counted;
        });
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const auto& [path, queued_secs] = queue[i];
            const auto& outcome = results[i];
            if (!outcome.value) {
                log::error(TARGET, "Task join error: {}", outcome.failure);
                continue;
            }
            if (!*outcome.value) {
                log::error(TARGET, "Token calculation failed for {}: {}", path, outcome.value->error());
                reply[path] = 0;
                continue;
            }
            const std::uint64_t count = **outcome.value;
            reply[path] = count;
            std::uint64_t secs = queued_secs;
            if (secs == 0) secs = cache::get_current_modified_secs(path).value_or(0);
            if (secs == 0) {
                log::error(TARGET, "Could not get valid modification time for {}. Not caching.", path);
                continue;
            }
            if (const auto updated = cache::update_cache(path, secs, count, state))
                cache_written = true;
            else
                log::error(TARGET, "Failed to update cache for {}: {}", path, updated.error());
        }
    }

    if (cache_written) {
        log::info(TARGET, "Saving updated token cache...");
        if (const auto saved = cache::save_cache(state); !saved)
            log::error(TARGET, "Failed to save cache after bulk update: {}", saved.error());
    }
    return reply;
}

std::expected<std::uint64_t, std::string> calculate_file_tokens(const std::string& file_path,
                                                                cache::CacheState& state) {
    struct ::stat st {};
    if (file_path.find('\0') != std::string::npos || ::stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("File does not exist: " + util::quoted(file_path));
    const auto secs = cache::get_current_modified_secs(file_path);
    if (!secs) return std::unexpected(secs.error());
    const auto cached = cache::check_cache(file_path, *secs, state);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) {
        log::info(TARGET, "Cache hit for {}: {} tokens", file_path, **cached);
        return **cached;
    }
    if (const auto test = file_service::binary_test(file_path); test != file_service::BinaryTest::Text) {
        log::info(TARGET, "Skipping binary file: {}", file_path);
        if (test == file_service::BinaryTest::Unreadable) return 0;  // no count to keep: not cached
        if (auto updated = cache::update_cache(file_path, *secs, 0, state); !updated)
            return std::unexpected(std::move(updated.error()));
        return 0;
    }
    log::info(TARGET, "Cache miss/stale for {}. Calculating tokens...", file_path);
    // Reading and counting go together (the text is streamed); a tokenizer that cannot be
    // built is reported after the read, as if the whole text had been read first.
    const auto tokenizer = build_tokenizer();
    const auto counted = count_file_tokens(file_path, tokenizer ? &*tokenizer : nullptr);
    if (!counted) return std::unexpected("Failed to read file: " + counted.error());
    if (!tokenizer) return std::unexpected("Failed to initialize tokenizer: " + tokenizer.error());
    if (auto updated = cache::update_cache(file_path, *secs, *counted, state); !updated)
        return std::unexpected(std::move(updated.error()));
    return *counted;
}

void collect_file_nodes(std::vector<FileTreeNode>& nodes, std::vector<FileTreeNode*>& out) {
    for (FileTreeNode& node : nodes) {
        if (node.is_directory) {
            if (node.children) collect_file_nodes(*node.children, out);
        } else {
            out.push_back(&node);
        }
    }
}

void fill_tokens_in_tree(std::vector<FileTreeNode>& tree, const Encoder& tokenizer) {
    std::vector<FileTreeNode*> files;
    collect_file_nodes(tree, files);
    const auto results = run_tasks<std::uint64_t>(files.size(), [&](std::size_t i) -> std::uint64_t {
        const std::string& path = files[i]->path;
        if (file_service::is_likely_binary_file(path)) {
            log::debug(TARGET, "Skipping binary file in fill_tokens_in_tree: {}", path);
            return 0;
        }
        const auto counted = count_file_tokens(path, &tokenizer);
        if (!counted) {
            const std::string line = "Warning: Failed to read file " + path + ": " + counted.error() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return 0;
        }
        return *counted;
    });
    // Paths of a tree are distinct, so each result belongs to its own node.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (results[i].value) {
            files[i]->token_count = *results[i].value;
        } else {
            const std::string line = "Warning: Token calculation task failed: " + results[i].failure + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
}

}  // namespace forklume_lib::services::token_service
