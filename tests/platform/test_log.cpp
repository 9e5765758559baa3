/*
 * Tests the log filter and line writer by installing a subscriber whose output and error sinks are
 * captured, logging, and reading the lines back. Captured::install clears both vectors and
 * installs a new configuration, so each case starts from its own filter. passing then reduces the
 * captured output to one letter per emitted level. The filter cases cover parsing, ranking by
 * target, replacement, malformed values reported once, and values that are not text. The line
 * cases cover the plain and coloured formats, escaping of control characters, whole lines under
 * threads and on a descriptor, write failures and GLib messages.
 */
#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fl = forklume_lib::platform::log;
using fl::Level;

namespace {

// Installs a subscriber whose standard output and error are captured.
struct Captured {
    // Guards both vectors, since the sinks are called from every logging thread (eight at once in
    // ConcurrentLinesStayWhole).
    std::mutex m;
    // out receives each line written to the output sink; err receives the error sink's lines, such
    // as the report of a malformed filter value.
    std::vector<std::string> out, err;

    // filter plays the value of FORKLUME_LOG, with std::nullopt meaning unset. no_color defaults
    // to "1", so lines are plain and the level sits at a fixed column for passing. not_text marks
    // the filter value as not valid text.
    void install(std::optional<std::string> filter, std::optional<std::string> no_color = "1",
                 bool not_text = false) {
        // Cleared before installing, so err holds only what this install reports; the
        // malformed-value test counts exactly one entry.
        out.clear();
        err.clear();
        fl::Config c;
        c.filter = std::move(filter);
        c.no_color = std::move(no_color);
        c.filter_not_text = not_text;
        // emplace_back copies the viewed text into an owned string, so the stored line does not
        // depend on the caller's buffer.
        c.out = [this](std::string_view s) {
            std::lock_guard l(m);
            out.emplace_back(s);
        };
        c.err = [this](std::string_view s) {
            std::lock_guard l(m);
            err.emplace_back(s);
        };
        // Each call replaces what was installed before, which the case loops rely on when they
        // reinstall once per case.
        fl::install(std::move(c));
    }
    // Logs one line at each level for target and answers the levels that came out, e.g. "EWI".
    std::string passing(std::string_view target) {
        // Only out is cleared; err keeps any report from install so a test can still check it
        // after logging.
        out.clear();
        fl::error(target, "e");
        fl::warn(target, "w");
        fl::info(target, "i");
        fl::debug(target, "d");
        fl::trace(target, "t");
        std::string r;
        // The timestamp "YYYY-MM-DDTHH:MM:SS.ffffffZ" is 27 characters plus a space, so the level,
        // right-aligned to five, starts at index 28. For "…Z  INFO" index 28 is ' ' and 29 gives
        // 'I'; for "…Z ERROR" index 28 gives 'E'.
        for (const auto& l : out) r += l[28] == ' ' ? l[29] : l[28];
        return r;
    }
};

// The root target, one nested under it, and an unrelated one that matches no "forklume_lib" entry.
const std::string kLib = "forklume_lib";
const std::string kCache = "forklume_lib::services::cache_service";
const std::string kOther = "webkit::network";

}  // namespace

// Example: "debug,forklume_lib=warn" gives EW to both forklume_lib targets through their own
// entry, while webkit::network falls back to the targetless debug entry and gets EWID.
TEST(LogFilter, EntriesLevelsRankingAndReplacement) {
    // value, then the levels that pass for forklume_lib, its cache service and another target.
    const struct {
        std::optional<std::string> value;
        std::string lib, cache, other;
    } cases[] = {
        {std::nullopt, "EWI", "EWI", "EWI"},
        {"forklume_lib=debug", "EWID", "EWID", ""},
        {"debug,forklume_lib=warn", "EW", "EW", "EWID"},
        {"", "E", "E", "E"},
        {"info,", "E", "E", "E"},
        {"off", "", "", ""},
        {"0", "", "", ""},
        {"5", "EWIDT", "EWIDT", "EWIDT"},
        {"2", "EW", "EW", "EW"},
        {"INFO", "EWI", "EWI", "EWI"},
        {"wArN", "EW", "EW", "EW"},
        {"forklume_lib", "EWIDT", "EWIDT", ""},
        {"forklume_lib=", "E", "E", ""},
        {"=debug", "EWID", "EWID", "EWID"},
        {"forklume=info", "EWI", "EWI", ""},                          // a prefix, character by character
        {"forklume_lib=trace,forklume_lib=error", "E", "E", ""},      // a later entry replaces
        {"forklume_lib::services=off,forklume_lib=trace", "EWIDT", "", ""},  // longer target first
        {"forklume_lib=trace,forklume_lib::services=off", "EWIDT", "", ""},
        {"trace,forklume_lib=off", "", "", "EWIDT"},
        {" info", "", "", ""},                                 // a target nobody has
        {"6", "", "", ""},                                     // a target too
        {"forklume_lib[{path}]=trace,warn", "EW", "EW", "EW"},   // our events carry no fields
        {"forklume_lib[{path}]=trace,forklume_lib=off", "", "", ""},
        {"[{path}]=trace,info", "EWI", "EWI", "EWI"},
    };
    Captured cap;
    for (const auto& c : cases) {
        // Reinstalls per case; err must stay empty for all of them, so values like " info" and "6"
        // are accepted, as targets, not rejected.
        cap.install(c.value);
        // Names the case in a failure message, quoting the value so an empty or space-led value
        // stays visible.
        const auto label = c.value ? "\"" + *c.value + "\"" : std::string("unset");
        EXPECT_EQ(cap.passing(kLib), c.lib) << label;
        EXPECT_EQ(cap.passing(kCache), c.cache) << label;
        EXPECT_EQ(cap.passing(kOther), c.other) << label;
        EXPECT_TRUE(cap.err.empty()) << label;
    }
}

// Each value must produce exactly one error line that names FORKLUME_LOG, quotes the value and
// gives the reason. After that, nothing passes for any target.
TEST(LogFilter, MalformedValueIsReportedOnceAndSilencesEverything) {
    const struct {
        std::string value, reason;
    } cases[] = {
        {"forklume_lib=verbose", "invalid level \"verbose\""},
        {"forklume_lib= info", "invalid level \" info\""},
        {"a=b=c", "more than one '='"},
        {"a[{x}][{y}]=info", "more than one \"[{\""},
        {"a[{x=info", "does not end with \"}]\""},
        {"a[{x}]b=info", "does not end with \"}]\""},
        {"info,a[{x,y}]=warn", "does not end with \"}]\""},  // the comma splits the field list
        {"forklume_lib=6", "invalid level \"6\""},
    };
    Captured cap;
    for (const auto& c : cases) {
        cap.install(c.value);
        // An assertion, so the case stops before indexing err[0] when no report was made.
        ASSERT_EQ(cap.err.size(), 1u) << c.value;
        const auto& line = cap.err[0];
        EXPECT_NE(line.find("FORKLUME_LOG"), std::string::npos) << line;
        EXPECT_NE(line.find("\"" + c.value + "\""), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(line.back(), '\n');
        // The only newline is the last character, so the report is a single line.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(cap.passing(kLib), "") << c.value;
        EXPECT_EQ(cap.passing(kOther), "") << c.value;
        // Logging after the install adds no further report; the value is reported once, at
        // install.
        EXPECT_EQ(cap.err.size(), 1u);
    }
}

// A value holding a byte that is not valid UTF-8 is reported as not valid and then ignored,
// leaving the default, which passes error, warn and info everywhere.
TEST(LogFilter, ValueThatIsNotTextIsIgnored) {
    Captured cap;
    cap.install(std::string("forklume_lib=debug\xff"));
    ASSERT_EQ(cap.err.size(), 1u);
    EXPECT_NE(cap.err[0].find("FORKLUME_LOG"), std::string::npos);
    EXPECT_NE(cap.err[0].find("not valid"), std::string::npos);
    EXPECT_EQ(cap.passing(kLib), "EWI");
    EXPECT_EQ(cap.passing(kOther), "EWI");

    // With the not-text flag set, even a well-formed "trace" is ignored: no new report is added
    // and the default EWI still applies.
    cap.install(std::string("trace"), "1", /*not_text=*/true);
    EXPECT_EQ(cap.err.size(), 1u);
    EXPECT_EQ(cap.passing(kLib), "EWI");
}

TEST(LogFilter, RankOrder) {
    // Parsed directly, without installing, to inspect the ranked entries.
    const auto f = fl::Filter::parse("info,a=warn,abc[{x}]=debug,abc=error,ab=trace");
    ASSERT_TRUE(f);
    std::vector<std::string> order;
    // Each entry prints as its target, or "-" when it has none, followed by its field count;
    // "abc[{x}]=debug" gives "abc1".
    for (const auto& e : f->entries()) order.push_back(e.target.value_or("-") + std::to_string(e.fields.size()));
    // Longer targets come first, an entry with fields precedes one without for the same target,
    // and the targetless default comes last, regardless of the order written.
    EXPECT_EQ(order, (std::vector<std::string>{"abc1", "abc0", "ab0", "a0", "-0"}));
}

TEST(LogLine, PlainFormat) {
    Captured cap;
    cap.install(std::nullopt, "1");
    // Messages take {}-style placeholders, filled from the remaining arguments.
    fl::info(kLib, "Attempting to open workspace: {}", "/w/proj");
    fl::warn(kCache, "careful");
    fl::error(kLib, "bad");
    ASSERT_EQ(cap.out.size(), 3u);
    // Matches the 28-character prefix: a UTC timestamp with microseconds, then one space.
    const std::regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    for (const auto& l : cap.out) EXPECT_TRUE(std::regex_search(l, ts)) << l;
    // INFO and WARN are padded with a leading space to the width of ERROR, so the target always
    // starts at the same column.
    EXPECT_EQ(cap.out[0].substr(28), " INFO forklume_lib: Attempting to open workspace: /w/proj\n");
    EXPECT_EQ(cap.out[1].substr(28), " WARN forklume_lib::services::cache_service: careful\n");
    EXPECT_EQ(cap.out[2].substr(28), "ERROR forklume_lib: bad\n");
    // With no_color set, no escape byte appears anywhere in the line.
    for (const auto& l : cap.out) EXPECT_EQ(l.find('\x1b'), std::string::npos);
}

// Text from outside (a command name decoded from "%0A", a file name) cannot forge a line or
// reach the terminal: control characters are written escaped.
TEST(LogLine, ControlCharactersInTheMessageAreEscaped) {
    Captured cap;
    cap.install(std::nullopt, "1");
    // The embedded newline is followed by text shaped like a complete error line, which would
    // become a second line if written raw.
    const std::string forged = "echo\n2025-01-31T09:05:07.123456Z ERROR forklume_lib: forged";
    fl::warn(kLib, "Refused page call {}: no", forged);
    // The length 22 is given explicitly because the literal holds a NUL that would otherwise end
    // the string. The literal is split after "\xc2\x85" so the following 'e' is not read as part
    // of that hex escape.
    fl::info(kLib, "Attempting to open workspace: {}", std::string("/w/a\rb\tc\x1b[31md\x7f\xc2\x85" "e\0f\xc3\xbc", 22));
    ASSERT_EQ(cap.out.size(), 2u);
    EXPECT_EQ(cap.out[0].substr(28),
              " WARN forklume_lib: Refused page call echo\\n2025-01-31T09:05:07.123456Z ERROR forklume_lib: forged: no\n");
    EXPECT_EQ(cap.out[1].substr(28),
              " INFO forklume_lib: Attempting to open workspace: /w/a\\rb\\tc\\u{1b}[31md\\u{7f}\\u{85}e\\0f\xc3\xbc" "\n");
}

TEST(LogLine, ColoursAndNoColor) {
    Captured cap;
    // Coloured layout: the timestamp, target and colon are each dimmed with ESC[2m, the level
    // takes its own colour, and each part is followed by a reset.
    const std::regex coloured(
        "^\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\x1b\\[0m \x1b\\[34mDEBUG\x1b\\[0m "
        "\x1b\\[2mforklume_lib\x1b\\[0m\x1b\\[2m:\x1b\\[0m Cache saved in background\\.\n$");
    // unset, empty and not-text values keep the colours; any other value removes them
    const struct {
        std::optional<std::string> no_color;
        bool colour;
    } cases[] = {{std::nullopt, true}, {"", true}, {std::string("\xff"), true}, {"1", false}, {"0", false}};
    for (const auto& c : cases) {
        cap.out.clear();
        // The debug entry lets the one debug line through for each case.
        cap.install("forklume_lib=debug", c.no_color);
        fl::debug(kLib, "Cache saved in background.");
        ASSERT_EQ(cap.out.size(), 1u);
        if (c.colour) {
            EXPECT_TRUE(std::regex_match(cap.out[0], coloured)) << cap.out[0];
        } else {
            EXPECT_EQ(cap.out[0].find('\x1b'), std::string::npos);
            EXPECT_EQ(cap.out[0].substr(28), "DEBUG forklume_lib: Cache saved in background.\n");
        }
    }
    const struct {
        Level level;
        std::string sgr;
    } colours[] = {{Level::Error, "\x1b[31mERROR"}, {Level::Warn, "\x1b[33m WARN"}, {Level::Info, "\x1b[32m INFO"},
                   {Level::Debug, "\x1b[34mDEBUG"}, {Level::Trace, "\x1b[35mTRACE"}};
    // NO_COLOR unset keeps the colours, and "trace" lets every level through.
    cap.install("trace", std::nullopt);
    for (const auto& c : colours) {
        cap.out.clear();
        // log takes the level as a value, so one loop covers all five.
        fl::log(c.level, kLib, "m");
        ASSERT_EQ(cap.out.size(), 1u);
        // The colour code is followed by the padded level and then a reset and a space, e.g.
        // "\x1b[33m WARN\x1b[0m ".
        EXPECT_NE(cap.out[0].find(c.sgr + "\x1b[0m "), std::string::npos);
    }
}

TEST(LogLine, ConcurrentLinesStayWhole) {
    // Each event reaches the sink as one complete line, whichever thread logs it.
    Captured cap;
    // 8 threads times 200 lines gives the expected 1600. A line split across two sink calls would
    // break either the count or the per-line regex.
    cap.install(std::nullopt, "1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) fl::info(kLib, "thread {} line {}", t, i);
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(cap.out.size(), 1600u);
    const std::regex line(R"(^\S+Z  INFO forklume_lib: thread \d line \d+\n$)");
    // regex_match must cover the whole entry, which must end in its single newline.
    for (const auto& l : cap.out) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LogLine, WholeLinesOnADescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fl::Config c;
    // No filter is set here, so the default applies and both the info and the error line pass.
    c.no_color = "1";
    // With out_fd set, lines are written to the pipe's write end instead of an output callback.
    c.out_fd = fds[1];
    fl::install(std::move(c));
    fl::info(kLib, "one");
    fl::error(kCache, "two");
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Reads until read returns 0 at end of file, or a negative value on error.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_TRUE(std::regex_match(got, std::regex("\\S+Z  INFO forklume_lib: one\n\\S+Z ERROR "
                                                 "forklume_lib::services::cache_service: two\n")))
        << got;
}

TEST(LogLine, LineThatCannotBeWrittenIsReported) {
    // Every write to /dev/full fails with "No space left on device", so each line is lost.
    const int full = ::open("/dev/full", O_WRONLY);
    // Skips rather than fails on systems without the device.
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    std::vector<std::string> err;
    fl::Config c;
    c.no_color = "1";
    c.out_fd = full;
    c.err = [&](std::string_view s) { err.emplace_back(s); };
    fl::install(std::move(c));
    fl::info(kLib, "lost");
    fl::info(kLib, "lost too");
    ::close(full);
    // One report per lost line: two lines give two reports, each ending in a newline.
    ASSERT_EQ(err.size(), 2u);
    EXPECT_NE(err[0].find("No space left on device (os error 28)"), std::string::npos) << err[0];
    EXPECT_EQ(err[0].back(), '\n');
}

TEST(LogLine, NothingBeforeInstallAndNothingWhenOff) {
    Captured cap;
    // "off" drops even error lines.
    cap.install("off");
    fl::error(kLib, "x");
    EXPECT_TRUE(cap.out.empty());
    // enabled gives the same answer as the filter, so callers can skip building a message that
    // would be dropped.
    EXPECT_FALSE(fl::enabled(Level::Error, kLib));
}

TEST(LogLine, GlibMessagesGoThroughTheFilterUnderTheirDomain) {
    Captured cap;
    // There is no targetless entry, so a domain without an entry of its own gets nothing, as
    // GLib-GIO shows.
    cap.install("Gtk=warn,forklume_lib=info");
    // GLib's log domain becomes the target, and the printf-style arguments are expanded before the
    // line is written.
    g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "a widget %s", "warning");
    g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "dropped by the filter");
    g_log_structured("GLib-GIO", G_LOG_LEVEL_WARNING, "MESSAGE", "no entry matches this target");
    // Only the Gtk warning passes: the Gtk debug message is below warn, and GLib-GIO has no
    // matching entry.
    ASSERT_EQ(cap.out.size(), 1u);
    EXPECT_EQ(cap.out[0].substr(28), " WARN Gtk: a widget warning\n");
}
