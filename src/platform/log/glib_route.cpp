// Messages that GLib, GTK and WebKit log in this process go through our subscriber too,
// under the library's log domain as their target ("Gtk", "GLib-GIO", ...), so the filter
// variable and the line format apply to them as to our own events.
#include "platform/log/log.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>

namespace forklume_lib::platform::log {

namespace {

Level from_glib(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
    return Level::Debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const GLogField& f = fields[i];
        if (f.value == nullptr) continue;
        const auto text = f.length < 0 ? std::string_view(static_cast<const char*>(f.value))
                                       : std::string_view(static_cast<const char*>(f.value),
                                                          static_cast<std::size_t>(f.length));
        if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && !text.empty())
            domain = text;
        else if (std::strcmp(f.key, "MESSAGE") == 0)
            message = text;
    }
    const Level level = from_glib(flags);
    if (enabled(level, domain)) write(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
    // GLib allows one writer per process.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_glib, nullptr, nullptr); });
}

}  // namespace forklume_lib::platform::log
