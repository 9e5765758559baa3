/*
 * Pure string rules the GTK shell applies to URIs, Origin headers, call paths and file names, with
 * no state between calls. Origin checks compare a URI against PAGE_ORIGIN and an optional
 * development origin. Call paths are percent-decoded into command names, which
 * split_plugin_command can divide further. Served files get a MIME type from their extension, and
 * the link opener accepts four scheme prefixes.
 */
#include "shell/rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace forklume_lib::shell {

namespace {

// ASCII case-insensitive prefix test. The unsigned char cast keeps bytes above 127 valid input for
// tolower, and a text shorter than the prefix never matches.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string page_url(std::string_view path, std::string_view dev_origin) {
    std::string url(dev_origin.empty() ? PAGE_ORIGIN : dev_origin);
    // A slash is added only when the path lacks one, so "index.html" and "/index.html" both give
    // PAGE_ORIGIN followed by "/index.html". An empty path gives the origin plus "/".
    if (path.empty() || path.front() != '/') url += '/';
    url += path;
    return url;
}

namespace {

bool on_origin(std::string_view uri, std::string_view origin) {
    if (!starts_with_ci(uri, origin)) return false;
    if (uri.size() == origin.size()) return true;
    // The authority must end right after the origin: no other port, no longer host name.
    const char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace

bool is_own_origin_uri(std::string_view uri, std::string_view dev_origin) {
    return on_origin(uri, PAGE_ORIGIN) || (!dev_origin.empty() && on_origin(uri, dev_origin));
}

bool origin_header_allowed(const char* origin, std::string_view dev_origin) {
    // Unlike is_own_origin_uri, this is a whole-string, case-sensitive comparison, so a path or
    // trailing slash after the origin is refused. A null pointer stands for an absent header.
    if (origin == nullptr || std::string_view(origin) == PAGE_ORIGIN) return true;
    return !dev_origin.empty() && std::string_view(origin) == dev_origin;
}

std::optional<std::string> command_from_call_path(std::string_view path) {
    if (!path.starts_with(CALL_PREFIX)) return std::nullopt;
    path.remove_prefix(CALL_PREFIX.size());
    if (path.empty()) return std::nullopt;
    std::string name;
    name.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            name += path[i];
            continue;
        }
        // A '%' needs two following hex digits, so "abc%4" or "%zz" refuses the whole path. "%3A"
        // becomes ':', and every other byte, '+' included, is copied unchanged.
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = hex_value(path[i + 1]);
        const int lo = hex_value(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        name += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return name;
}

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // Only the first bar splits, so "plugin:a|b|c" gives plugin "a" and command "b|c". Empty
    // parts, as in "plugin:|get", still split.
    const auto bar = name.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // The extension counts only when its dot lies in the last path segment. "/a.d/file" has none
    // and gets the fallback, while "/x/App.JS" lowers to ".js" and gets text/javascript.
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : types) {
        if (ext == known) return type;
    }
    return "application/octet-stream";
}

bool opener_allows(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
        if (starts_with_ci(url, scheme)) return true;
    }
    return false;
}

}  // namespace forklume_lib::shell
