// The gitignore matcher: pattern parsing and matching as git does it (dir.c's
// add_pattern / match_basename / match_pathname and wildmatch.c), on raw bytes.
//
// Performance notes. The tree scan asks about every entry of every folder, so a
// query must not allocate and must be cheap for the common pattern shapes:
// - each pattern is classified once when added: a plain name ("Makefile"), a
//   name suffix ("*.log", "*~"), a plain path ("docs/api"), or a glob;
// - a query computes the base name once and walks the patterns from the last
//   added to the first, stopping at the first match (the last match decides);
// - globs keep their literal prefix, compared with memcmp before the wildcard
//   matcher runs on the rest; the matcher itself is a port of git's wildmatch,
//   recursive but allocation-free, reading the text through a bounds check.
#include "platform/gitignore/gitignore.hpp"

#include "platform/util/fd.hpp"
#include "platform/util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace forklume_lib::platform::gitignore {

namespace {

using uchar = unsigned char;

constexpr int WM_MATCH = 0;
constexpr int WM_NOMATCH = 1;
constexpr int WM_ABORT_ALL = -1;
constexpr int WM_ABORT_TO_STARSTAR = -2;
constexpr unsigned WM_PATHNAME = 1;

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The character classes of git's own ctype: ASCII only, whatever the locale.
bool in_posix_class(std::string_view cls, uchar c, bool& known) {
    known = true;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (cls == "alnum") return alpha || digit;
    if (cls == "alpha") return alpha;
    if (cls == "blank") return c == ' ' || c == '\t';
    if (cls == "cntrl") return c < 0x20 || c == 0x7f;
    if (cls == "digit") return digit;
    if (cls == "graph") return c > 0x20 && c < 0x7f;
    if (cls == "lower") return c >= 'a' && c <= 'z';
    if (cls == "print") return c >= 0x20 && c < 0x7f;
    if (cls == "punct") return c > 0x20 && c < 0x7f && !alpha && !digit;
    if (cls == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (cls == "upper") return c >= 'A' && c <= 'Z';
    if (cls == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// git's dowild(): p is NUL-terminated (patterns never hold NUL), the text ends at tend.
int dowild(const uchar* p, const uchar* text, const uchar* tend, unsigned flags) {
    const uchar* const pattern = p;
    const auto at = [tend](const uchar* t) -> uchar { return t < tend ? *t : 0; };
    uchar p_ch;
    for (; (p_ch = *p) != '\0'; text++, p++) {
        int matched, match_slash, negated;
        uchar t_ch, prev_ch;
        if ((t_ch = at(text)) == '\0' && p_ch != '*') return WM_ABORT_ALL;
        switch (p_ch) {
            case '\\':
                // Literal match with the next byte; a trailing backslash matches nothing.
                p_ch = *++p;
                [[fallthrough]];
            default:
                if (t_ch != p_ch) return WM_NOMATCH;
                continue;
            case '?':
                if ((flags & WM_PATHNAME) && t_ch == '/') return WM_NOMATCH;
                continue;
            case '*':
                if (*++p == '*') {
                    const uchar* prev_p = p - 2;
                    while (*++p == '*') {
                    }
                    if ((prev_p < pattern || *prev_p == '/') &&
                        (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                        // "**/" may match no folder at all: try the rest right here.
                        if (p[0] == '/' && dowild(p + 1, text, tend, flags) == WM_MATCH) return WM_MATCH;
                        match_slash = 1;
                    } else {
                        match_slash = (flags & WM_PATHNAME) ? 0 : 1;
                    }
                } else {
                    match_slash = (flags & WM_PATHNAME) ? 0 : 1;
                }
                if (*p == '\0') {
                    // A trailing "**" matches everything, a trailing "*" only up to the next "/".
                    if (!match_slash && text < tend && std::memchr(text, '/', tend - text))
                        return WM_ABORT_TO_STARSTAR;
                    return WM_MATCH;
                } else if (!match_slash && *p == '/') {
                    // One "*" followed by "/" matches the rest of this path component.
                    const void* slash = text < tend ? std::memchr(text, '/', tend - text) : nullptr;
                    if (!slash) return WM_ABORT_ALL;
                    text = static_cast<const uchar*>(slash);
                    break;  // the slash is consumed by the loop
                }
                while (true) {
                    if (t_ch == '\0') break;
                    // A literal after the star: skip ahead to its next occurrence.
                    if (!is_glob_special(*p)) {
                        p_ch = *p;
                        while ((t_ch = at(text)) != '\0' && (match_slash || t_ch != '/')) {
                            if (t_ch == p_ch) break;
                            text++;
                        }
                        if (t_ch != p_ch) return match_slash ? WM_ABORT_ALL : WM_ABORT_TO_STARSTAR;
                    }
                    if ((matched = dowild(p, text, tend, flags)) != WM_NOMATCH) {
                        if (!match_slash || matched != WM_ABORT_TO_STARSTAR) return matched;
                    } else if (!match_slash && t_ch == '/') {
                        return WM_ABORT_TO_STARSTAR;
                    }
                    t_ch = at(++text);
                }
                return WM_ABORT_ALL;
            case '[':
                p_ch = *++p;
                if (p_ch == '^') p_ch = '!';
                negated = p_ch == '!' ? 1 : 0;
                if (negated) p_ch = *++p;
                prev_ch = 0;
                matched = 0;
                // The first byte of a class is a member even when it is "]".
                do {
                    if (!p_ch) return WM_ABORT_ALL;  // unclosed "[": nothing matches
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch) return WM_ABORT_ALL;
                        if (t_ch == p_ch) matched = 1;
                    } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
                        p_ch = *++p;
                        if (p_ch == '\\') {
                            p_ch = *++p;
                            if (!p_ch) return WM_ABORT_ALL;
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = 1;
                        p_ch = 0;  // a range end cannot start another range
                    } else if (p_ch == '[' && p[1] == ':') {
                        const uchar* s;
                        for (s = p += 2; (p_ch = *p) && p_ch != ']'; p++) {
                        }
                        if (!p_ch) return WM_ABORT_ALL;
                        const long i = p - s - 1;
                        if (i < 0 || p[-1] != ':') {
                            // No ":]": the "[" is an ordinary member.
                            p = s - 2;
                            p_ch = '[';
                            if (t_ch == p_ch) matched = 1;
                            continue;
                        }
                        bool known;
                        if (in_posix_class(std::string_view(reinterpret_cast<const char*>(s), i), t_ch, known))
                            matched = 1;
                        if (!known) return WM_ABORT_ALL;
                        p_ch = 0;
                    } else if (t_ch == p_ch) {
                        matched = 1;
                    }
                } while (prev_ch = p_ch, (p_ch = *++p) != ']');
                if (matched == negated || ((flags & WM_PATHNAME) && t_ch == '/')) return WM_NOMATCH;
                continue;
        }
    }
    return text < tend ? WM_NOMATCH : WM_MATCH;
}

bool wildmatch(const std::string& pattern, std::size_t from, std::string_view text, unsigned flags) {
    const auto* t = reinterpret_cast<const uchar*>(text.data());
    return dowild(reinterpret_cast<const uchar*>(pattern.c_str()) + from, t, t + text.size(), flags) == WM_MATCH;
}

// git's trim_trailing_spaces(): drops trailing blanks unless the first of them is escaped.
void trim_trailing_spaces(std::string& s) {
    std::size_t last_space = std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        switch (s[i]) {
            case ' ':
                if (last_space == std::string::npos) last_space = i;
                break;
            case '\\':
                if (++i == s.size()) return;
                [[fallthrough]];
            default:
                last_space = std::string::npos;
        }
    }
    if (last_space != std::string::npos) s.resize(last_space);
}

std::size_t literal_prefix_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !is_glob_special(static_cast<uchar>(s[i]))) ++i;
    return i;
}

}  // namespace

struct Pattern {
    enum class Kind : std::uint8_t { BaseLiteral, BaseSuffix, BaseGlob, PathLiteral, PathGlob };
    std::string original;  // the line as added
    std::string text;      // "!", the trailing "/" and an anchoring "/" removed
    std::size_t prefix = 0;  // literal bytes at the start of text (PathGlob)
    Kind kind = Kind::BaseLiteral;
    bool negated = false;
    bool dir_only = false;

    bool matches(std::string_view path, std::string_view base) const {
        switch (kind) {
            case Kind::BaseLiteral:
                return base == text;
            case Kind::BaseSuffix:
                return base.size() + 1 >= text.size() &&
                       std::memcmp(base.data() + base.size() - (text.size() - 1), text.data() + 1,
                                   text.size() - 1) == 0;
            case Kind::BaseGlob:
                return wildmatch(text, 0, base, 0);
            case Kind::PathLiteral:
                return path == text;
            case Kind::PathGlob:
                if (prefix > path.size() || std::memcmp(path.data(), text.data(), prefix) != 0) return false;
                return wildmatch(text, prefix, path.substr(prefix), WM_PATHNAME);
        }
        return false;
    }
};

struct Gitignore::Impl {
    std::vector<Pattern> patterns;

    void add(std::string_view raw) {
        std::string line(raw.substr(0, raw.find('\0')));  // git reads a line as a C string
        if (line.empty() || line.front() == '#') return;
        trim_trailing_spaces(line);
        if (line.empty()) return;
        Pattern p;
        p.original = std::string(raw);
        std::string_view s = line;
        if (s.front() == '!') {
            p.negated = true;
            s.remove_prefix(1);
        }
        if (!s.empty() && s.back() == '/') {
            p.dir_only = true;
            s.remove_suffix(1);
        }
        const bool has_slash = s.find('/') != std::string_view::npos;
        if (!has_slash) {
            p.text = std::string(s);
            const std::size_t lit = literal_prefix_length(s);
            if (lit == s.size())
                p.kind = Pattern::Kind::BaseLiteral;
            else if (s.front() == '*' && literal_prefix_length(s.substr(1)) == s.size() - 1)
                p.kind = Pattern::Kind::BaseSuffix;
            else
                p.kind = Pattern::Kind::BaseGlob;
        } else {
            if (s.front() == '/') s.remove_prefix(1);  // anchoring "/" (one only)
            p.text = std::string(s);
            p.prefix = literal_prefix_length(s);
            p.kind = p.prefix == s.size() ? Pattern::Kind::PathLiteral : Pattern::Kind::PathGlob;
        }
        patterns.push_back(std::move(p));
    }
};

Gitignore::Gitignore() : impl_(std::make_unique<Impl>()) {}
Gitignore::~Gitignore() = default;
Gitignore::Gitignore(Gitignore&&) noexcept = default;
Gitignore& Gitignore::operator=(Gitignore&&) noexcept = default;
Gitignore::Gitignore(const Gitignore& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Gitignore& Gitignore::operator=(const Gitignore& other) {
    if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
    return *this;
}

Match Gitignore::matched(std::string_view relative_path, bool is_dir) const {
    if (!impl_ || relative_path.empty()) return Match::None;
    const auto slash = relative_path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    const auto& pats = impl_->patterns;
    for (auto it = pats.rbegin(); it != pats.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (it->matches(relative_path, base)) return it->negated ? Match::Whitelist : Match::Ignore;
    }
    return Match::None;
}

std::size_t Gitignore::num_patterns() const { return impl_ ? impl_->patterns.size() : 0; }

GitignoreBuilder::GitignoreBuilder(std::filesystem::path root)
    : root_(std::move(root)), impl_(std::make_unique<Gitignore::Impl>()) {}
GitignoreBuilder::~GitignoreBuilder() = default;

std::optional<std::string> GitignoreBuilder::add(const std::filesystem::path& file) {
    const std::string name = file.string();
    // O_NONBLOCK: a FIFO named like the file must not hang the caller waiting for a writer.
    // A device is never opened or read: reading a link to /dev/zero would never end, and
    // opening some devices acts on them.
    const auto device = [](const struct ::stat& st) { return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode); };
    struct ::stat st {};
    if (::stat(name.c_str(), &st) == 0 && device(st)) return fmt::format("{}: not a regular file", util::lossy_utf8(name));
    const auto opened = util::FileDescriptor::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!opened) return fmt::format("{}: {}", util::lossy_utf8(name), util::os_error_text(errno));
    if (::fstat(opened.get(), &st) == 0 && device(st))
        return fmt::format("{}: not a regular file", util::lossy_utf8(name));
    const int fd = opened.get();
    std::string data;
    std::optional<std::string> read_error;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            read_error = util::os_error_text(errno);
            break;
        }
    }

    std::string_view rest = data;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    std::size_t lineno = 0;
    std::vector<std::string> problems;
    while (!rest.empty()) {
        ++lineno;
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!util::is_valid_utf8(line)) {
            problems.push_back(
                fmt::format("line {}: {}: stream did not contain valid UTF-8", lineno, util::lossy_utf8(name)));
            break;
        }
        // A carriage return goes only before a line feed or at the very end of the file.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        impl_->add(line);
    }
    if (read_error && problems.empty())
        problems.push_back(fmt::format("line {}: {}: {}", lineno + 1, util::lossy_utf8(name), *read_error));
    if (problems.empty()) return std::nullopt;
    std::string all = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) all += "\n" + problems[i];
    return all;
}

std::expected<void, std::string> GitignoreBuilder::add_line(std::string_view line) {
    // Every line is a valid pattern under git's rules: one that cannot match (an
    // unclosed "[", a trailing "\") simply matches nothing.
    impl_->add(line);
    return {};
}

std::expected<Gitignore, std::string> GitignoreBuilder::build() const {
    Gitignore g;
    *g.impl_ = *impl_;
    return g;
}

}  // namespace forklume_lib::platform::gitignore
