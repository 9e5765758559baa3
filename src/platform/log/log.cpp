/*
 * Holds the process's one subscriber and turns events into timestamped lines. install builds an
 * immutable Subscriber from a Config and publishes it through an atomically swapped shared_ptr,
 * then routes GLib logging. enabled and write each take their own snapshot, so a replacement never
 * frees a subscriber that a writer is still using. write escapes control characters, formats the
 * whole line, hands it to the out sink once, and reports format or write failures on the err sink.
 */
#include "platform/log/log.hpp"

#include "platform/log/filter.hpp"
#include "platform/util/text.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace forklume_lib::platform::log {

namespace {

using Sink = std::function<void(std::string_view)>;
// A sink that can fail: answers the error text of a write that did not happen.
using CheckedSink = std::function<std::expected<void, std::string>(std::string_view)>;

// Built once by install and never changed after it is published; the filter starts as the info
// default, which stays when the variable is unset or not text.
struct Subscriber {
    Filter filter = Filter::defaults();
    bool color = true;
    CheckedSink out;
    Sink err;
};

std::shared_ptr<const Subscriber> g_subscriber;  // read and replaced with atomic_load / atomic_store

// Writes all of s to fd: one write(2) for the whole line, repeated only for what a
// short write left over.
std::expected<void, std::string> write_fd(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(util::os_error_text(errno));
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The length of the control character at message[i] (C0, DEL, or U+0080..U+009F in UTF-8),
// or 0 when there is none.
std::size_t control_at(std::string_view message, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    // UTF-8 encodes C1 controls as 0xC2 followed by 0x80..0x9F; a lone 0xC2 at the very end is
    // left as it is.
    if (c == 0xc2 && i + 1 < message.size()) {
        const unsigned char next = static_cast<unsigned char>(message[i + 1]);
        if (next >= 0x80 && next <= 0x9f) return 2;
    }
    return 0;
}

bool has_control(std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i)
        if (control_at(message, i)) return true;
    return false;
}

// The message as one line: control characters written as \n, \r, \t, \0 or \u{hex}, so
// that text from outside (a command name, a path) can neither start a line of its own nor
// send sequences to a terminal.
std::string one_line(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 16);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const std::size_t n = control_at(message, i);
        if (n == 0) {
            out.push_back(message[i]);
            continue;
        }
        const unsigned code = static_cast<unsigned char>(message[i + n - 1]);
        i += n - 1;
        switch (code) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default: out += fmt::format("\\u{{{:x}}}", code);
        }
    }
    return out;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    // Worked case: 5000042 microseconds since the epoch gives 5 seconds and a fraction of 42,
    // formatted in UTC as 1970-01-01T00:00:05.000042Z.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

std::string_view level_field(Level l) {
    // Each name is five characters wide, so the target column lines up.
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?????";
}

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Error: return "31";
        case Level::Warn: return "33";
        case Level::Info: return "32";
        case Level::Debug: return "34";
        case Level::Trace: return "35";
    }
    return "0";
}

std::shared_ptr<const Subscriber> current() { return std::atomic_load(&g_subscriber); }

std::string format_failure_text(std::string_view target, std::string_view what) {
    return fmt::format("Warning: a log line of {} could not be formatted: {}\n", target, what);
}

}  // namespace

void install(Config config) {
    auto s = std::make_shared<Subscriber>();
    // The fd err sink drops its own write errors, because there is nowhere left to report them.
    if (config.err) {
        s->err = std::move(config.err);
    } else {
        const int fd = config.err_fd;
        s->err = [fd](std::string_view v) { (void)write_fd(fd, v); };
    }
    if (config.out) {
        // A caller's out function cannot report failure, so it is wrapped as always succeeding;
        // only the fd sink's errors reach err.
        s->out = [out = std::move(config.out)](std::string_view v) -> std::expected<void, std::string> {
            out(v);
            return {};
        };
    } else {
        const int fd = config.out_fd;
        s->out = [fd](std::string_view v) { return write_fd(fd, v); };
    }

    // NO_COLOR switches colours off only with a non-empty text value.
    s->color = !(config.no_color && !config.no_color->empty() && util::is_valid_utf8(*config.no_color));

    // A value that is not valid UTF-8 keeps the info default, while a malformed value switches
    // logging off entirely through Filter::nothing.
    if (config.filter && (config.filter_not_text || !util::is_valid_utf8(*config.filter))) {
        s->err(fmt::format("Warning: ignoring {}: its value is not valid UTF-8 text; logging info and above\n",
                           FILTER_VARIABLE));
    } else if (config.filter) {
        if (auto f = Filter::parse(*config.filter)) {
            s->filter = std::move(*f);
        } else {
            s->err(fmt::format("Warning: ignoring the value {} of {}: {}; nothing will be logged\n",
                               util::quoted(*config.filter), FILTER_VARIABLE, f.error()));
            s->filter = Filter::nothing();
        }
    }
    // Publishing before routing GLib means GLib messages logged once the writer is set find a
    // subscriber.
    std::atomic_store(&g_subscriber, std::shared_ptr<const Subscriber>(std::move(s)));
    route_glib_logs();
}

void install() {
    Config c;
    if (const char* v = std::getenv(FILTER_VARIABLE)) c.filter = std::string(v);
    if (const char* v = std::getenv("NO_COLOR")) c.no_color = std::string(v);
    install(std::move(c));
}

bool enabled(Level level, std::string_view target) {
    const auto s = current();
    return s && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const auto s = current();
    // write applies no filter itself; callers such as log() and the GLib writer check enabled
    // first.
    if (!s) return;
    std::string escaped;
    // escaped owns the rewritten text that message now views, so it must live until the line is
    // formatted; the scan avoids a copy for ordinary messages.
    if (has_control(message)) message = escaped = one_line(message);
    std::string line;
    // Formatting can throw, for instance std::bad_alloc; the event is then dropped with a notice
    // on err instead of propagating.
    try {
        if (s->color)
            line = fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n", timestamp(),
                               level_colour(level), level_field(level), target, message);
        else
            line = fmt::format("{} {} {}: {}\n", timestamp(), level_field(level), target, message);
    } catch (const std::exception& e) {
        s->err(format_failure_text(target, e.what()));
        return;
    }
    // The line is complete before this call, so the sink gets it in one piece.
    if (auto r = s->out(line); !r)
        s->err(fmt::format("Warning: a log line of {} could not be written: {}\n", target, r.error()));
}

void report_format_failure(std::string_view target, std::string_view what) {
    if (const auto s = current()) s->err(format_failure_text(target, what));
}

}  // namespace forklume_lib::platform::log
