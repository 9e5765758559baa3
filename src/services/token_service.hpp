// token_service: how many o200k_base tokens files cost. The bulk count (the page's command)
// and the single count answer from the token cache where a file's modification time still
// matches and count afresh otherwise; the tree pass counts every file of a scanned tree and
// never touches the cache. Binary files (file_service::is_likely_binary_file) count 0.
#pragma once

#include "domain/file_tree_node.hpp"
#include "platform/bpe/bpe.hpp"
#include "services/cache_service.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

namespace forklume_lib::services::token_service {

using domain::FileTreeNode;

// Numbers the bulk counts of the process: incremented at the start of each one.
extern std::atomic<std::uint64_t> TOKEN_RPC_CALLS;

// Path text -> token count; its JSON form is one object (key order means nothing).
using TokenCounts = std::unordered_map<std::string, std::uint64_t>;

// The tokenizer of the model "gpt-4o"; its error is the factory's description.
std::expected<platform::bpe::Encoder, std::string> build_tokenizer();

// Body of the command calculate_tokens_for_files: every path is first tested for binary
// content (a binary file counts 0 and is cached with its time; what could not be read counts
// 0 and is not cached), then answered from the cache or counted, one runtime task per file
// to count. Per-file failures are logged and answered
// 0 (or left out when a task is lost); only a failing cache lookup or tokenizer fails the
// call. Saves the cache once at the end when an entry was written.
std::expected<TokenCounts, std::string> calculate_tokens_for_files(const std::vector<std::string>& file_paths,
                                                                   cache_service::CacheState& cache);

// Body of the command calculate_file_tokens: existence, time, cache, binary test, read, count,
// in that order; every failure is the answer's error text. Writes the cache entry, never saves.
std::expected<std::uint64_t, std::string> calculate_file_tokens(const std::string& file_path,
                                                                cache_service::CacheState& cache);

// Sets token_count of every file node of tree (the root's children) in place: binary or
// unreadable files 0 (an unreadable one with a warning on standard error); folders keep null.
void fill_tokens_in_tree(std::vector<FileTreeNode>& tree, const platform::bpe::Encoder& tokenizer);

// Appends every file node below nodes, depth first in list order; folders are entered
// (when their children are not null) but not listed.
void collect_file_nodes(std::vector<FileTreeNode>& nodes, std::vector<FileTreeNode*>& out);

// The token count of a file read as UTF-8 text, or the read error's description
// ("No such file or directory (os error 2)", "stream did not contain valid UTF-8").
// The text is read and counted in chunks cut where the count allows, so a huge file needs
// about two chunks of memory (unless it has no line breaks to cut at); a long chunk is
// counted in pieces side by side on the runtime's threads. Only a regular file is read.
// With no tokenizer the file is only read and checked, and 0 answered.
std::expected<std::uint64_t, std::string> count_file_tokens(const std::string& path,
                                                            const platform::bpe::Encoder* tokenizer);

}  // namespace forklume_lib::services::token_service
