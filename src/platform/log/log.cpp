#include "platform/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace forklume_lib::platform::log {

namespace {

struct Subscriber {
    Level max = Level::Info;
    bool color = true;
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

std::mutex g_install_mutex;
std::shared_ptr<const Subscriber> g_subscriber;  // read with atomic_load

void write_fd(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

std::string_view level_field(Level l) {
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

}  // namespace

void install(Config config) {
    auto s = std::make_shared<Subscriber>();
    s->color = !(config.no_color && !config.no_color->empty());
    s->out = config.out ? std::move(config.out) : [](std::string_view v) { write_fd(1, v); };
    s->err = config.err ? std::move(config.err) : [](std::string_view v) { write_fd(2, v); };
    std::lock_guard lock(g_install_mutex);
    std::atomic_store(&g_subscriber, std::shared_ptr<const Subscriber>(std::move(s)));
}

void install() {
    Config c;
    if (const char* v = std::getenv("FORKLUME_LOG")) c.filter = std::string(v);
    if (const char* v = std::getenv("NO_COLOR")) c.no_color = std::string(v);
    install(std::move(c));
}

bool enabled(Level level, std::string_view) {
    const auto s = std::atomic_load(&g_subscriber);
    return s && static_cast<int>(level) <= static_cast<int>(s->max);
}

void write(Level level, std::string_view target, std::string_view message) {
    const auto s = std::atomic_load(&g_subscriber);
    if (!s) return;
    std::string line;
    if (s->color)
        line = fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n", timestamp(),
                           level_colour(level), level_field(level), target, message);
    else
        line = fmt::format("{} {} {}: {}\n", timestamp(), level_field(level), target, message);
    s->out(line);
}

}  // namespace forklume_lib::platform::log
