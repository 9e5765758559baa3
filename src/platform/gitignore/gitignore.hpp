// A gitignore-syntax matcher rooted at one folder. Patterns follow git's rules
// (man gitignore); the last added pattern that matches decides; a pattern ending
// in "/" matches folders only; a query looks at the given path only, never at its
// parent folders. Matching is case-sensitive and works on raw bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::platform::gitignore {

enum class Match { None, Ignore, Whitelist };

class Gitignore {
public:
    Gitignore();
    ~Gitignore();
    Gitignore(Gitignore&&) noexcept;
    Gitignore& operator=(Gitignore&&) noexcept;
    Gitignore(const Gitignore&);
    Gitignore& operator=(const Gitignore&);

    // relative_path: relative to the root, "/"-separated, no leading "/".
    Match matched(std::string_view relative_path, bool is_dir) const;
    std::size_t num_patterns() const;

    struct Impl;

private:
    friend class GitignoreBuilder;
    std::unique_ptr<Impl> impl_;
};

class GitignoreBuilder {
public:
    explicit GitignoreBuilder(std::filesystem::path root);
    ~GitignoreBuilder();

    // Adds the pattern lines of a file, in order, stopping at the first line that is not
    // UTF-8. Answers nullopt when all went well, else one error text naming every problem
    // (the lines read before a problem stay added).
    std::optional<std::string> add(const std::filesystem::path& file);
    // Adds one pattern line with no source file; an empty line adds nothing.
    std::expected<void, std::string> add_line(std::string_view line);
    std::expected<Gitignore, std::string> build() const;

private:
    std::filesystem::path root_;
    std::unique_ptr<Gitignore::Impl> impl_;
};

}  // namespace forklume_lib::platform::gitignore
