// The packaged configuration built into the executable: identity, the main window,
// the content security policy, the permission set and the updater settings.
//
// Everything here is fixed when the program is built (the addresses and the update key are
// CMake cache settings, see src/config/CMakeLists.txt); no file is read at run time.
// build_app_context() assembles it once during start-up; it is read-only afterwards.
#pragma once

#include "config/asset_table.hpp"
#include "config/permissions.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::config {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;
    std::string text() const;
    bool operator==(const SemVer&) const = default;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Package information held beside the configuration.
struct PackageInfo {
    std::string name;         // "Forklume"
    SemVer version;           // 0.1.8
    std::string authors;      // "Orvellan"
    std::string description;  // "Forklume"
    std::string crate_name;   // "forklume", the executable's name
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Forklume";
    int width = 1200;
    int height = 800;
    std::string url = "index.html";
    // No position, minimum or maximum size: the window manager places it.
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool center = false;
    bool fullscreen = false;
};

// The window's default icon: width x height RGBA pixels, row by row, 4 bytes each.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};
// The compiled-in 32 x 32 icon (4,096 bytes).
WindowIcon default_window_icon();

// One directive of the policy: its name and its sources, in order.
struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct ContentSecurityPolicy {
    std::vector<CspDirective> directives;
    // "name src src; name src; ...;": each directive is its name and sources separated by
    // blanks and closed by ";", directives separated by one blank.
    std::string text() const;
    // The same text with extra sources appended to script-src (each once, after its own).
    std::string text_with_script_sources(std::span<const std::string> extra) const;
};

// The updater plug-in's settings.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // one HTTPS address of the release manifest "latest.json"
    std::string pubkey;                  // a minisign public-key file, base64-encoded as a whole
};

// The update key of this build (FORKLUME_UPDATER_PUBKEY). It is defined alone in
// updater_key.cpp, so that the end-to-end suite's own build of the program (tests/e2e) can
// link a test key of its own in its place; the program itself always has the build's.
std::string packaged_updater_pubkey();

// Build settings kept with the context.
struct BuildConfig {
    std::string frontend_dist;              // "../dist": the web folder compressed into the asset table
    std::string dev_url;                    // the development server, plain HTTP on the local machine, port 1420
    std::vector<std::string> bundle_icons;  // icons of the installable packages, in order
};

struct PackagedConfig {
    std::string product_name = "Forklume";
    std::string version = "0.1.8";
    std::string identifier = "com.forklume.app";
    std::vector<WindowConfig> windows{WindowConfig{}};

    PackageInfo package;
    WindowIcon icon;
    ContentSecurityPolicy csp;
    std::string uri_scheme;        // the scheme the page is served from: "forklume" (forklume://localhost/)
    bool asset_protocol = false;   // the asset scheme's file access: off, with an empty scope
    std::vector<std::string> asset_scope;
    bool global_script_interface = false;  // the shell publishes no global object to the page
    Capability capability;
    PermissionSet permissions;     // resolved from the capability
    UpdaterConfig updater;
    BuildConfig build;
    EmbeddedAssetTable assets;

    // The Content-Security-Policy header value for a served file: the policy with the table's
    // script hashes for that path (every page's list, plus the page's own when it is an HTML
    // page of the table) added to script-src.
    std::string csp_header_for(std::string_view asset_path) const;
};

// Checks every value fixed at build time: the version as a semantic version, the permission
// identifiers against the grant table, the development server address as a URL, the updater
// endpoints as HTTPS addresses and the key as base64 of a minisign public-key file.
std::expected<void, std::string> validate(const PackagedConfig& config);

// Builds and validates the packaged application context, or the reason it is invalid.
std::expected<PackagedConfig, std::string> try_build_app_context();

// Builds the packaged application context (run once, on its own thread, during start-up).
// A context that fails validation is fatal: the reason goes to standard error and the process
// ends with status 101 (the built-in values always pass).
PackagedConfig build_app_context();

}  // namespace forklume_lib::config
