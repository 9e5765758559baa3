#include "platform/gitignore/gitignore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <string>
#include <vector>

namespace gi = forklume_lib::platform::gitignore;
using gi::Match;

namespace {

gi::Gitignore from_lines(const std::vector<std::string>& lines) {
    gi::GitignoreBuilder b("/root");
    for (const auto& l : lines) EXPECT_TRUE(b.add_line(l).has_value()) << l;
    return *b.build();
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/fk-gitignore-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

constexpr auto I = Match::Ignore;
constexpr auto W = Match::Whitelist;
constexpr auto N = Match::None;

}  // namespace

// Each row: patterns (in order), the queried path, is-folder flag, expected answer.
// The expectations are git's (`git check-ignore --no-index -v` agrees with each row).
TEST(Gitignore, MatchesLikeGit) {
    const struct {
        std::vector<std::string> patterns;
        std::string path;
        bool dir;
        Match want;
    } cases[] = {
        // plain names match at any depth, files and folders
        {{"foo"}, "foo", false, I},
        {{"foo"}, "a/b/foo", true, I},
        {{"foo"}, "foobar", false, N},
        {{"foo"}, "foo/bar", false, N},  // only the given path, not its parents
        // trailing "/": folders only
        {{"foo/"}, "foo", false, N},
        {{"foo/"}, "foo", true, I},
        {{"foo/"}, "x/foo", true, I},
        // a leading or middle "/" anchors at the root
        {{"/foo"}, "foo", false, I},
        {{"/foo"}, "x/foo", false, N},
        {{"a/b"}, "a/b", false, I},
        {{"a/b"}, "x/a/b", false, N},
        {{"a/*.c"}, "a/x.c", false, I},
        {{"a/*.c"}, "a/b/x.c", false, N},
        {{"//foo"}, "foo", false, N},
        // suffix and globs
        {{"*.log"}, "x/debug.log", false, I},
        {{"*.log"}, "log", false, N},
        {{"*.log"}, ".log", false, I},
        {{"*"}, "anything", false, I},
        {{"f*o"}, "fo", false, I},
        {{"f*o"}, "fxyzo", false, I},
        {{"f?o"}, "fxo", false, I},
        {{"f?o"}, "fo", false, N},
        {{"a?b"}, "a/b", false, N},
        {{"a*b"}, "a/b", false, N},
        {{"*.PNG"}, "x.png", false, N},  // case-sensitive
        // "**" forms
        {{"**/foo"}, "foo", false, I},
        {{"**/foo"}, "a/b/foo", false, I},
        {{"**/a/b"}, "x/a/b", false, I},
        {{"a/**"}, "a/x/y", false, I},
        {{"a/**"}, "a", true, N},
        {{"a/**/b"}, "a/b", false, I},
        {{"a/**/b"}, "a/x/y/b", false, I},
        {{"a**b"}, "axxb", false, I},
        {{"a**b"}, "ax/yb", false, N},  // not a whole component: like "*"
        {{"x/a**b"}, "x/ac/db", false, N},
        {{"x/a**b"}, "x/acb", false, I},
        {{"**"}, "a/b/c", false, I},
        // classes, ranges, negation, POSIX classes
        {{"[abc].txt"}, "b.txt", false, I},
        {{"[abc].txt"}, "d.txt", false, N},
        {{"[a-c]x"}, "bx", false, I},
        {{"[a-c]x"}, "dx", false, N},
        {{"[a-c]x"}, "cx", false, I},
        {{"[a-c]x"}, "ax", false, I},
        {{"[!a]x"}, "ax", false, N},
        {{"[!a]x"}, "bx", false, I},
        {{"[^a]x"}, "bx", false, I},
        {{"[^a]x"}, "ax", false, N},
        {{"[]]"}, "]", false, I},
        {{"[a-]"}, "-", false, I},
        {{"[[:digit:]]x"}, "7x", false, I},
        {{"[[:digit:]]x"}, "ax", false, N},
        {{"[[:upper:][:digit:]]"}, "Q", false, I},
        {{"[[:bogus:]]"}, "b", false, N},
        {{"a[/]b"}, "a/b", false, N},
        {{"[ab"}, "[ab", false, N},  // unclosed "[" matches nothing
        {{"[ab"}, "a", false, N},
        {{"\xc3\xa9?"}, "\xc3\xa9x", false, I},
        {{"?"}, "\xc3\xa9", false, N},  // "?" is one byte
        {{"??"}, "\xc3\xa9", false, I},
        // escapes
        {{"\\*"}, "*", false, I},
        {{"\\*"}, "x", false, N},
        {{"\\!keep"}, "!keep", false, I},
        {{"\\#hash"}, "#hash", false, I},
        {{"#hash"}, "#hash", false, N},  // a comment
        {{"foo\\"}, "foo", false, N},    // trailing backslash matches nothing
        {{"[\\]]"}, "]", false, I},
        // trailing spaces: trimmed unless escaped
        {{"foo  "}, "foo", false, I},
        {{"foo\\ "}, "foo ", false, I},
        {{"foo\\ "}, "foo", false, N},
        {{"foo \\ "}, "foo  ", false, I},
        {{"foo\t"}, "foo\t", false, I},  // a tab is not trimmed
        {{" foo"}, " foo", false, I},    // leading blanks stay
        // negation and the last matching pattern deciding
        {{"*.log", "!keep.log"}, "keep.log", false, W},
        {{"*.log", "!keep.log"}, "other.log", false, I},
        {{"!keep.log", "*.log"}, "keep.log", false, I},
        {{"!dist/", "dist/"}, "dist", true, I},
        {{"dist/", "!dist"}, "dist", true, W},
        {{"!", "*.log"}, "a.log", false, I},
        {{"!nomatch"}, "x", false, N},
    };
    for (const auto& c : cases) {
        const auto g = from_lines(c.patterns);
        std::string desc;
        for (const auto& p : c.patterns) desc += "[" + p + "]";
        EXPECT_EQ(g.matched(c.path, c.dir), c.want) << desc << " ? " << c.path << (c.dir ? "/" : "");
    }
}

TEST(Gitignore, EmptyAndCommentLinesAddNothing) {
    const auto g = from_lines({"", "# comment", "   "});
    EXPECT_EQ(g.num_patterns(), 0u);
}

TEST(Gitignore, PatternFileLineEndingsBomAndComments) {
    TempDir t;
    // BOM, CRLF, a CR in the middle kept, a CR at the very end dropped.
    const auto f = t.write(".gitignore", "\xEF\xBB\xBF" "first\r\n#c\r\nmid\rdle\nlast\r");
    gi::GitignoreBuilder b(t.path);
    EXPECT_EQ(b.add(f), std::nullopt);
    const auto g = *b.build();
    EXPECT_EQ(g.num_patterns(), 3u);
    EXPECT_EQ(g.matched("first", false), I);
    EXPECT_EQ(g.matched("mid\rdle", false), I);
    EXPECT_EQ(g.matched("last", false), I);
    EXPECT_EQ(g.matched("#c", false), N);
}

TEST(Gitignore, PatternFileStopsAtFirstLineThatIsNotUtf8) {
    TempDir t;
    const auto f = t.write(".gitignore", "one\ntwo\nbad\xff\nthree\n");
    gi::GitignoreBuilder b(t.path);
    const auto err = b.add(f);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "line 3: " + f + ": stream did not contain valid UTF-8");
    const auto g = *b.build();
    EXPECT_EQ(g.matched("one", false), I);
    EXPECT_EQ(g.matched("two", false), I);
    EXPECT_EQ(g.matched("three", false), N);
}

TEST(Gitignore, PatternFileErrorsNameThePathAndCause) {
    TempDir t;
    gi::GitignoreBuilder b(t.path);
    EXPECT_EQ(b.add(t.path + "/missing"), t.path + "/missing: No such file or directory (os error 2)");
    EXPECT_EQ(b.add(t.path), "line 1: " + t.path + ": Is a directory (os error 21)");
    // A FIFO in place of the file reads as empty instead of waiting for a writer for ever.
    ASSERT_EQ(::mkfifo((t.path + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(b.add(t.path + "/fifo"), std::nullopt);
    // A link to a device is refused without reading it (/dev/zero would be read for ever).
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        const std::string link = t.path + "/device";
        std::filesystem::remove(link);
        std::filesystem::create_symlink(device, link);
        EXPECT_EQ(b.add(link), link + ": not a regular file") << device;
    }
    EXPECT_EQ(b.build()->num_patterns(), 0u);
}

TEST(Gitignore, CopiesAreIndependentOfTheBuilder) {
    gi::GitignoreBuilder b("/r");
    ASSERT_TRUE(b.add_line("*.o"));
    const auto first = *b.build();
    ASSERT_TRUE(b.add_line("!keep.o"));
    const auto second = *b.build();
    gi::Gitignore copy = second;
    EXPECT_EQ(first.matched("keep.o", false), I);
    EXPECT_EQ(copy.matched("keep.o", false), W);
}

// Random pattern lists built from the syntax's special characters, asked about random
// one-component names, against `git check-ignore -v`: the pattern that decides must be
// the same line as git's. (One component only: check-ignore also tests parent folders,
// which a query here never does; git treats a name beginning with ":" as pathspec magic.)
TEST(Gitignore, DecidingPatternAgreesWithGitCheckIgnore) {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    TempDir t;
    const std::string git = "cd '" + t.path + "/repo' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                            "HOME=/nonexistent git -c core.excludesFile=/dev/null ";
    ASSERT_EQ(std::system(("mkdir -p '" + t.path + "/repo' && " + git + "init -q --template= && mkdir -p .git/info").c_str()), 0);
    const std::string chars = "ab*?[]!^-:\\ .#/";
    const std::vector<std::string> tokens{"[:digit:]", "[:alpha:]", "[:space:]", "[:bogus:]", "**",
                                          "[!", "[^", "a-c", "\\ ", "[]", "[a-c]", "[!b-c]", "[[:digit:]a]"};
    const std::string name_chars = "abcd.-]^!\\ [*?#7";
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::string> lines(300);
        std::vector<gi::Gitignore> single;
        std::string exclude;
        for (auto& line : lines) {
            for (int k = 0, n = 1 + rng() % 8; k < n; ++k) {
                if (rng() % 5 == 0)
                    line += tokens[rng() % tokens.size()];
                else
                    line += chars[rng() % chars.size()];
            }
            exclude += line + "\n";
            single.push_back(from_lines({line}));
        }
        std::vector<std::string> names(1000);
        std::string stdin_text;
        for (auto& name : names) {
            for (int k = 0, n = 1 + rng() % 5; k < n; ++k) name += name_chars[rng() % name_chars.size()];
            if (name == "." || name == "..") name = "x";
            stdin_text += name + '\0';
        }
        t.write("repo/.git/info/exclude", exclude);
        t.write("names", stdin_text);
        FILE* p = ::popen((git + "check-ignore --no-index --stdin -z -v -n < ../names").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
        // Records of four NUL-terminated fields: source, line number, pattern, path.
        std::vector<std::string> fields;
        for (std::size_t i = 0, j; i < out.size(); i = j + 1) {
            j = out.find('\0', i);
            if (j == std::string::npos) break;
            fields.push_back(out.substr(i, j - i));
        }
        ASSERT_EQ(fields.size(), names.size() * 4) << "seed " << seed;
        for (std::size_t k = 0; k < names.size(); ++k) {
            const std::size_t git_line = fields[4 * k + 1].empty() ? 0 : std::stoul(fields[4 * k + 1]);
            std::size_t our_line = 0;
            for (std::size_t i = lines.size(); i-- > 0;)
                if (single[i].matched(names[k], false) != Match::None) {
                    our_line = i + 1;
                    break;
                }
            ASSERT_EQ(our_line, git_line) << "seed " << seed << ", name [" << names[k] << "], git's line ["
                                          << (git_line ? lines[git_line - 1] : "") << "], ours ["
                                          << (our_line ? lines[our_line - 1] : "") << "]";
        }
    }
}
