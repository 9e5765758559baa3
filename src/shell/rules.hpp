// The shell's fixed rules, free of GTK so they can be tested alone: the page's own
// origin, which requests count as page calls, which views and origins may call,
// where the main view may navigate, and the MIME type each served file carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace forklume_lib::shell {

inline constexpr std::string_view SCHEME = "forklume";
inline constexpr std::string_view HOST = "localhost";
inline constexpr std::string_view PAGE_ORIGIN = "forklume://localhost";
inline constexpr std::string_view CALL_PREFIX = "/ipc/";

// The address of a served path ("index.html" or "/index.html") on our origin, or on the
// development server's origin when one is given (a development build).
std::string page_url(std::string_view path, std::string_view dev_origin = {});

// True when uri is on our own scheme and host (any path, query or fragment), or on the
// development server's origin when one is given.
bool is_own_origin_uri(std::string_view uri, std::string_view dev_origin = {});

// A request's Origin header is acceptable when it is absent or exactly our origin, or exactly
// the development server's origin when one is given.
bool origin_header_allowed(const char* origin, std::string_view dev_origin = {});

// The command named by a call path "/ipc/<percent-encoded name>", or nullopt when the
// path is no call path or its encoding is broken. The name is kept byte for byte.
std::optional<std::string> command_from_call_path(std::string_view path);

// "plugin:NAME|command" split into its two parts; nullopt for a name without the prefix
// or without the bar.
struct PluginCommand {
    std::string plugin;
    std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

// The MIME type of a served file by its extension; scripts get text/javascript.
std::string_view mime_type_for(std::string_view path);

// The link opener's address scope: http, https, mailto and tel addresses only.
bool opener_allows(std::string_view url);

}  // namespace forklume_lib::shell
