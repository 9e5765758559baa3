/*
 * Checks the configuration returned by build_app_context: identity, window, icon and build fields,
 * the security policy text and hash insertion, the command grants and plugin decisions, opener and
 * file-system scopes, glob matching, the updater endpoint and key format, version parsing and
 * validation. context builds the configuration once, and every test reads that shared value. Tests
 * that change values work on copies, so later tests still see the original.
 */
#include "config/build_settings.hpp"
#include "config/packaged_config.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace forklume_lib::config;

namespace {

const PackagedConfig& context() {
    static const PackagedConfig kContext = build_app_context();
    return kContext;
}

// Standard-alphabet decoder: each character adds six bits, and a byte is emitted whenever eight
// are pending, so four characters give three bytes. Decoding stops at the first '=', and a
// character outside the alphabet fails the calling test.
std::string base64_decode(std::string_view text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const auto v = kAlphabet.find(c);
        EXPECT_NE(v, std::string::npos) << "not base64: " << c;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

TEST(PackagedConfig, IdentityWindowAndPackage) {
    const PackagedConfig& c = context();
    EXPECT_EQ(c.product_name, "Forklume");
    EXPECT_EQ(c.version, "0.1.8");
    EXPECT_EQ(c.identifier, "com.forklume.app");
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Forklume");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus);
    EXPECT_FALSE(w.center || w.fullscreen);

    EXPECT_EQ(c.package.name, "Forklume");
    EXPECT_EQ(c.package.version, (SemVer{0, 1, 8, "", ""}));
    EXPECT_EQ(c.package.authors, "Orvellan");
    EXPECT_EQ(c.package.description, "Forklume");
    EXPECT_EQ(c.package.crate_name, "forklume");

    EXPECT_EQ(c.icon.width, 32);
    EXPECT_EQ(c.icon.height, 32);
    // 32 by 32 pixels at four bytes each is 4096 bytes. The loop reads every fourth byte from
    // index 3, the alpha of each of the 1024 pixels.
    ASSERT_EQ(c.icon.rgba.size(), 4096u);
    // Not blank: some pixels are opaque, some transparent.
    int opaque = 0;
    for (std::size_t i = 3; i < c.icon.rgba.size(); i += 4) opaque += c.icon.rgba[i] == 0xFF;
    // Between 101 and 1023 opaque pixels means the icon is neither empty nor a solid square.
    EXPECT_GT(opaque, 100);
    EXPECT_LT(opaque, 1024);

    EXPECT_FALSE(c.asset_protocol);
    EXPECT_TRUE(c.asset_scope.empty());
    EXPECT_FALSE(c.global_script_interface);
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.build.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.icns",
                                                               "icons/icon.ico"}));
}

TEST(PackagedConfig, PolicyTextHasTwelveDirectivesInOrder) {
    const ContentSecurityPolicy& csp = context().csp;
    std::vector<std::string> names;
    for (const CspDirective& d : csp.directives) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "connect-src",
                                               "object-src", "frame-src", "child-src", "form-action", "base-uri",
                                               "frame-ancestors", "upgrade-insecure-requests"}));
    // Each directive is its name and sources joined by spaces with a closing ';', and one space
    // separates directives. upgrade-insecure-requests has no sources.
    const std::string expected = std::string("default-src 'self' forklume:; script-src 'self'; "
                                             "style-src 'self' 'unsafe-inline'; "
                                             "img-src 'self' asset: https://asset.localhost data:; connect-src 'self' ") +
                                 build_settings::kWebsiteUrl +
                                 "; object-src 'none'; frame-src 'none'; child-src 'none'; form-action 'none'; "
                                 "base-uri 'none'; frame-ancestors 'none'; upgrade-insecure-requests;";
    EXPECT_EQ(csp.text(), expected);
}

TEST(PackagedConfig, ScriptSourcesGoIntoScriptSrcOnceAfterSelf) {
    const ContentSecurityPolicy& csp = context().csp;
    // Extra sources go after 'self' in first-seen order, and 'self' and the repeated 'sha256-A'
    // are dropped. The text therefore grows by exactly the 22 characters of the two new tokens
    // with their leading spaces.
    const std::vector<std::string> extra{"'sha256-A'", "'self'", "'sha256-B'", "'sha256-A'"};
    const std::string text = csp.text_with_script_sources(extra);
    EXPECT_NE(text.find("; script-src 'self' 'sha256-A' 'sha256-B'; style-src"), std::string::npos) << text;
    EXPECT_EQ(text.size(), csp.text().size() + std::string(" 'sha256-A' 'sha256-B'").size());
}

TEST(PackagedConfig, CapabilityGrantsFortyCommandsInGrantOrder) {
    const PackagedConfig& c = context();
    EXPECT_EQ(c.capability.identifier, "main-capability");
    EXPECT_EQ(c.capability.description, "Main window capabilities");
    EXPECT_TRUE(c.capability.local);
    EXPECT_TRUE(c.capability.remote_urls.empty());
    EXPECT_EQ(c.capability.windows, std::vector<std::string>{"*"});
    EXPECT_TRUE(c.capability.webviews.empty());
    EXPECT_EQ(c.capability.permissions,
              (std::vector<std::string>{"store:default", "dialog:default", "fs:default", "updater:default",
                                        "core:event:default", "core:app:allow-version", "process:default",
                                        "opener:allow-open-url", "opener:allow-default-urls"}));
    const std::vector<std::string> granted = c.permissions.granted_commands();
    // The nine permissions resolve to 40 commands in grant order, and allows must accept each one.
    EXPECT_EQ(granted.size(), 40u);
    EXPECT_EQ(granted.front(), "plugin:store|clear");
    EXPECT_EQ(granted.back(), "plugin:opener|open_url");
    for (const std::string& name : granted) EXPECT_TRUE(c.permissions.allows(name)) << name;
}

TEST(PackagedConfig, PluginCommandDecisions) {
    const PermissionSet& p = context().permissions;
    struct Case {
        const char* name;
        bool allowed;
    };
    // Decisions are exact string lookups. Changed case, trailing spaces, extra bars, ':' in place
    // of '|', empty parts or a missing "plugin:" prefix are all refused, as are real commands
    // whose permission was not granted.
    const Case cases[] = {
        {"plugin:store|get", true},
        {"plugin:store|load", true},
        {"plugin:store|set", true},
        {"plugin:dialog|open", true},
        {"plugin:dialog|confirm", true},
        {"plugin:dialog|message", true},
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:updater|check", true},
        {"plugin:updater|download_and_install", true},
        {"plugin:process|restart", true},
        {"plugin:app|version", true},
        {"plugin:fs|read_text_file_lines_next", true},
        {"plugin:fs|scope-app-recursive", true},
        {"plugin:opener|open_url", true},
        // The resource-closing command and everything else outside the grants.
        {"plugin:resources|close", false},
        {"plugin:store|close", false},
        {"plugin:fs|write_file", false},
        {"plugin:fs|remove", false},
        {"plugin:opener|open_path", false},
        {"plugin:app|name", false},
        {"plugin:shell|execute", false},
        {"plugin:webview|create_webview", false},
        // Exact matching only.
        {"plugin:Store|get", false},
        {"plugin:store|get ", false},
        {"plugin:store|get|x", false},
        {"plugin:store:get", false},
        {"plugin:store|", false},
        {"plugin:|get", false},
        {"store|get", false},
        {"get", false},
        {"open_workspace", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(p.allows(c.name), c.allowed) << c.name;
}

TEST(PackagedConfig, Scopes) {
    const PermissionSet& p = context().permissions;
    EXPECT_EQ(p.opener_url_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    for (const char* url : {"https://example.com/a?b#c", "http://localhost:8080/", "mailto:me@example.com", "tel:+123"}) {
        EXPECT_TRUE(p.opener_allows_url(url)) << url;
    }
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "forklume://localhost/",
                            "data:text/html,x", "xhttps://example.com", "", "https:/example.com"}) {
        EXPECT_FALSE(p.opener_allows_url(url)) << url;
    }
    // With empty allow and deny lists, every path is refused, even the root and the empty path.
    EXPECT_TRUE(p.fs_allow.empty());
    EXPECT_TRUE(p.fs_deny.empty());
    for (const char* path : {"/", "/home/user/file.txt", "", "relative"}) EXPECT_FALSE(p.fs_allows_path(path)) << path;
}

TEST(PackagedConfig, GlobMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // '*' matches any run, empty included, and the whole text must match. So "abc" misses "abcd",
    // and "a*b*c" misses a text ending in " d".
    const Case cases[] = {{"*", "", true},           {"a*", "a", true},        {"a*c", "abbbc", true},
                          {"a*c", "abbbd", false},   {"*b*", "abc", true},     {"a*b*c", "aXbYbZc", true},
                          {"a*b*c", "aXbYc d", false}, {"abc", "abcd", false}, {"", "", true}};
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(PackagedConfig, UpdaterSettingsHaveTheirForms) {
    const UpdaterConfig& u = context().updater;
    ASSERT_EQ(u.endpoints.size(), 1u);
    EXPECT_EQ(u.endpoints[0], build_settings::kUpdaterEndpoint);
    EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(u.endpoints[0].ends_with("/latest.json"));
    EXPECT_EQ(u.endpoints[0].find('/', 8), u.endpoints[0].size() - 12) << "manifest at the server's root";

    EXPECT_EQ(u.pubkey, build_settings::kUpdaterPubkey);
    // 152 base64 characters without padding decode to 114 bytes: a comment line, then a key line.
    EXPECT_EQ(u.pubkey.size(), 152u);
    EXPECT_EQ(u.pubkey.find('='), std::string::npos);
    const std::string file = base64_decode(u.pubkey);
    const auto first = file.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string comment = file.substr(0, first);
    const std::string key_line = file.substr(first + 1);
    ASSERT_TRUE(key_line.ends_with('\n'));
    // The key line is 56 base64 characters plus its newline, and 56 characters decode to 42 bytes.
    EXPECT_EQ(key_line.size(), 57u);
    const std::string key = base64_decode(key_line.substr(0, 56));
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment names the key id: its 8 bytes, little-endian, as 16 hex digits.
    std::string id;
    // Bytes 2 through 9 follow the two-byte "Ed" tag. Reading them from 9 down to 2 prints the
    // little-endian id most significant byte first, as 16 uppercase hex digits.
    for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    EXPECT_TRUE(comment.ends_with(id)) << comment << " vs " << id;
}

TEST(PackagedConfig, SemanticVersions) {
    EXPECT_EQ(parse_semver("0.1.8").value(), (SemVer{0, 1, 8, "", ""}));
    // Pre-release text follows '-' and build text follows '+', and text() rebuilds the original
    // string.
    EXPECT_EQ(parse_semver("10.20.30-beta.1+build.5").value(), (SemVer{10, 20, 30, "beta.1", "build.5"}));
    EXPECT_EQ(parse_semver("1.2.3-rc.1").value().text(), "1.2.3-rc.1");
    // Refused forms include missing or extra parts, leading zeros, non-digits, empty pre-release
    // or build text, empty identifiers between dots, a leading space, a minus sign and a
    // twenty-digit component.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1.2.3-a..b", " 1.2.3",
                            "1.2.-3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
    }
}

TEST(PackagedConfig, ValidationRefusesBadBuildValues) {
    ASSERT_TRUE(validate(context()).has_value());
    struct Case {
        const char* what;
        void (*spoil)(PackagedConfig&);
    };
    // Each case spoils one field of a fresh copy, and validate must reject every one while the
    // unchanged configuration passes. directives[4] is connect-src, whose last source is the
    // website address.
    const Case cases[] = {
        {"version", [](PackagedConfig& c) { c.version = "0.1"; }},
        {"package version", [](PackagedConfig& c) { c.package.version.patch = 9; }},
        {"permission", [](PackagedConfig& c) { c.capability.permissions.push_back("fs:allow-write-file"); }},
        {"dev url", [](PackagedConfig& c) { c.build.dev_url = "localhost:1420"; }},
        {"dev url port", [](PackagedConfig& c) { c.build.dev_url = "http://localhost:99999/"; }},
        {"plain http endpoint", [](PackagedConfig& c) { c.updater.endpoints = {"http://releases.example/latest.json"}; }},
        {"no endpoint", [](PackagedConfig& c) { c.updater.endpoints.clear(); }},
        {"pubkey not base64", [](PackagedConfig& c) { c.updater.pubkey = "not base64!"; }},
        {"pubkey not minisign", [](PackagedConfig& c) { c.updater.pubkey = "aGVsbG8gd29ybGQK"; }},
        {"website", [](PackagedConfig& c) { c.csp.directives[4].sources.back() = "http://forklume.app"; }},
    };
    for (const Case& c : cases) {
        // Copying keeps the shared configuration intact for the other cases and tests.
        PackagedConfig copy = context();
        c.spoil(copy);
        EXPECT_FALSE(validate(copy).has_value()) << c.what;
    }
}

TEST(PackagedConfig, UnknownPermissionIsNamed) {
    Capability capability = context().capability;
    capability.permissions.push_back("shell:allow-execute");
    // An unknown permission stops resolution with an error naming it; it is not skipped.
    const auto resolved = resolve_capability(capability);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), "Permission shell:allow-execute not found");
}
