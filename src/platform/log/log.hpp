// The one log subscriber of the process. Every module logs through these functions
// with its own target (its module path, e.g. "forklume_lib::services::cache_service").
// Lines go to standard output, one write each:
//   2025-01-31T09:05:07.123456Z  INFO forklume_lib: message
// coloured with SGR sequences unless NO_COLOR holds a non-empty value. The filter comes
// from FORKLUME_LOG, read once at install (see filter.hpp for its grammar). Before
// install() nothing is logged.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace forklume_lib::platform::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The name of the filter variable.
inline constexpr const char* FILTER_VARIABLE = "FORKLUME_LOG";

// What install() reads from the environment, made explicit for tests.
struct Config {
    std::optional<std::string> filter;    // value of FORKLUME_LOG; nullopt = unset
    bool filter_not_text = false;         // set, but not valid text
    std::optional<std::string> no_color;  // value of NO_COLOR; nullopt = unset
    // Where lines go; default: the descriptors below (standard output / standard error).
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
    int out_fd = 1;  // used when out is empty; a failed write is reported through err
    int err_fd = 2;  // used when err is empty
};

// Reads FORKLUME_LOG and NO_COLOR once and installs the subscriber.
void install();
// Installs (or replaces, in tests) the subscriber with explicit settings.
// Reports a filter value that is not text or is malformed on the error sink.
void install(Config config);

// Sends what GLib, GTK and WebKit log in this process through the subscriber, with the
// library's log domain as the target (install() does this once).
void route_glib_logs();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// Reports on the error sink that a line for target could not be formatted; the event is dropped.
void report_format_failure(std::string_view target, std::string_view what);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level, target)) return;
    std::string message;
    try {
        message = fmt::format(f, std::forward<A>(args)...);
    } catch (const std::exception& e) {
        report_format_failure(target, e.what());
        return;
    }
    write(level, target, message);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace forklume_lib::platform::log
