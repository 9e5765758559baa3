// The page's capability and the permission set resolved from it: which plug-in commands the
// page may call ("plugin:NAME|command") and the scopes that limit them. The program's own
// commands need no grant and are not judged here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace forklume_lib::config {

struct Capability {
    std::string identifier;                // "main-capability"
    std::string description;               // "Main window capabilities"
    bool local = true;                     // applies to the pages served from the asset table
    std::vector<std::string> remote_urls;  // none
    std::vector<std::string> windows;      // {"*"}: every window
    std::vector<std::string> webviews;     // none named
    std::vector<std::string> platforms;    // empty: all platforms
    std::vector<std::string> permissions;  // in grant order
};

// What one permission identifier grants.
struct PermissionGrant {
    std::string permission;             // "store:default"
    std::string plugin;                 // "store": the NAME of "plugin:NAME|command"
    std::vector<std::string> commands;  // granted commands of that plug-in
};

// "plugin:NAME|command" split into (NAME, command); nothing for any other form.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view invoke_name);

struct PermissionSet {
    std::vector<PermissionGrant> grants;          // in the capability's grant order
    std::vector<std::string> fs_allow;            // file-system scope: allows no path
    std::vector<std::string> fs_deny;             // ... and denies none
    std::vector<std::string> opener_url_scope;    // "mailto:*", "tel:*", "http://*", "https://*"

    // Whether the page may call this plug-in command; invoke_name is "plugin:NAME|command".
    // Any other form (and every command outside the grants) is refused.
    bool allows(std::string_view invoke_name) const;
    bool allows(std::string_view plugin, std::string_view command) const;
    // Every granted command as "plugin:NAME|command", in grant order.
    std::vector<std::string> granted_commands() const;
    // Whether the link opener may open url: it must match one pattern of its scope, where "*"
    // stands for any run of characters and every other character matches itself.
    bool opener_allows_url(std::string_view url) const;
    // Whether a file-system command may touch path: an allow pattern must match and no deny
    // pattern may; with this program's empty scope no path is allowed.
    bool fs_allows_path(std::string_view path) const;
};

// The grants that the known permission identifiers resolve to (the shell's plug-ins publish
// more; these are the ones this program chooses). Nothing for an unknown identifier.
std::optional<PermissionGrant> resolve_permission(std::string_view identifier);

// The resolved set of a capability; an unknown permission identifier is an error.
std::expected<PermissionSet, std::string> resolve_capability(const Capability& capability);

// "*"-wildcard match of the whole text against pattern.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace forklume_lib::config
