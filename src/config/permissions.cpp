/*
 * Resolves a capability's permission identifiers into a PermissionSet through a fixed table of
 * known grants, then answers whether a plug-in command, a link-opener URL or a file-system path is
 * allowed. resolve_capability walks the identifiers in order and copies each table row into a
 * PermissionGrant. It fills the opener scope when the default-URL permission appears. The allows,
 * opener_allows_url and fs_allows_path queries only read the resulting set, and the URL and path
 * checks share glob_match, where only "*" is special.
 */
#include "config/permissions.hpp"

#include <algorithm>

namespace forklume_lib::config {

namespace {

// One row of the grant table; the views point at string literals, so they stay valid for the whole
// run.
struct KnownPermission {
    std::string_view identifier;
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// Built on first call as a function-local static and shared afterwards. Lookups scan it linearly,
// so a duplicated identifier would always resolve to its first row.
const std::vector<KnownPermission>& known_permissions() {
    static const std::vector<KnownPermission> kKnown = {
        {"store:default",
         "store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"}},
        {"dialog:default", "dialog", {"ask", "confirm", "message", "open", "save"}},
        {"fs:default",
         "fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
        {"updater:default", "updater", {"check", "download", "download_and_install", "install"}},
        {"core:event:default", "event", {"emit", "emit_to", "listen", "unlisten"}},
        {"core:app:allow-version", "app", {"version"}},
        {"process:default", "process", {"exit", "restart"}},
        {"opener:allow-open-url", "opener", {"open_url"}},
        {"opener:allow-default-urls", "opener", {}},
    };
    return kKnown;
}

}  // namespace

// Needs the prefix plus a non-empty name and a non-empty command around the first '|'.
// "plugin:fs|exists" gives ("fs", "exists"), while "plugin:|x", "plugin:fs|" and "plugin:fs" give
// nothing; any later '|' stays inside the command.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view invoke_name) {
    constexpr std::string_view kPrefix = "plugin:";
    if (!invoke_name.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = invoke_name.substr(kPrefix.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return std::pair{rest.substr(0, bar), rest.substr(bar + 1)};
}

// True when any grant for that plug-in lists the command; comparison is exact and case-sensitive,
// so an empty set allows nothing.
bool PermissionSet::allows(std::string_view plugin, std::string_view command) const {
    return std::any_of(grants.begin(), grants.end(), [&](const PermissionGrant& grant) {
        return grant.plugin == plugin &&
               std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end();
    });
}

bool PermissionSet::allows(std::string_view invoke_name) const {
    const auto parts = split_plugin_command(invoke_name);
    return parts && allows(parts->first, parts->second);
}

// Rebuilds each name in the same "plugin:NAME|command" form that split_plugin_command takes apart.
std::vector<std::string> PermissionSet::granted_commands() const {
    std::vector<std::string> out;
    for (const PermissionGrant& grant : grants) {
        for (const std::string& command : grant.commands) out.push_back("plugin:" + grant.plugin + "|" + command);
    }
    return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match: remember the last "*" and retry from one character further.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// An empty scope refuses every URL; only opener:allow-default-urls fills it.
bool PermissionSet::opener_allows_url(std::string_view url) const {
    return std::any_of(opener_url_scope.begin(), opener_url_scope.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
}

// Deny wins over allow. With fs_allow empty, any_of is false, so every path is refused.
bool PermissionSet::fs_allows_path(std::string_view path) const {
    const auto matches = [&](const std::string& pattern) { return glob_match(pattern, path); };
    return std::any_of(fs_allow.begin(), fs_allow.end(), matches) &&
           std::none_of(fs_deny.begin(), fs_deny.end(), matches);
}

std::optional<PermissionGrant> resolve_permission(std::string_view identifier) {
    for (const KnownPermission& known : known_permissions()) {
        if (known.identifier != identifier) continue;
        // Copies the views into owning strings, so the grant no longer depends on the table's
        // storage.
        PermissionGrant grant{std::string(known.identifier), std::string(known.plugin), {}};
        for (const std::string_view command : known.commands) grant.commands.emplace_back(command);
        return grant;
    }
    return std::nullopt;
}

// Stops at the first unknown identifier and returns only its error, with no partial set. A
// repeated identifier adds its grant twice.
std::expected<PermissionSet, std::string> resolve_capability(const Capability& capability) {
    PermissionSet set;
    for (const std::string& identifier : capability.permissions) {
        auto grant = resolve_permission(identifier);
        if (!grant) return std::unexpected("Permission " + identifier + " not found");
        // This permission grants no commands; its effect is this scope. The scope is assigned
        // rather than appended, so repeating the permission still leaves four patterns.
        if (grant->permission == "opener:allow-default-urls") {
            set.opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
        }
        set.grants.push_back(std::move(*grant));
    }
    return set;
}

}  // namespace forklume_lib::config
