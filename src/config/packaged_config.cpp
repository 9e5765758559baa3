/*
 * Builds and checks the application's fixed packaged configuration. try_build_app_context fills a
 * PackagedConfig: the parsed version, package data, content security policy, capability and its
 * resolved permissions, updater endpoint and key, and build paths. It then runs validate over the
 * whole record. build_app_context ends the process with code 101 when any step fails.
 * ContentSecurityPolicy renders its directives as header text, merging extra script hashes into
 * script-src, and csp_header_for takes those hashes from the asset table for one served path.
 */
#include "config/packaged_config.hpp"

#include "config/build_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace forklume_lib::config {

namespace {

// A part must be non-empty and hold only ASCII letters, digits and hyphens.
bool is_identifier_part(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

bool is_identifier_list(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // On the last part dot is npos, so dot - start wraps to a huge count and substr takes the
        // rest. "rc.1" checks "rc" then "1", while "rc..1" fails on the empty middle part.
        if (!is_identifier_part(text.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars alone stops at the first non-digit. These checks reject empty text, values beyond
    // 64 bits, trailing characters, and leading zeros such as "01", while "0" alone passes.
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
        return std::unexpected("invalid semantic version: " + std::string(whole));
    }
    return value;
}

// "scheme://host[:port][/...]" with scheme in schemes.
bool is_url(std::string_view text, std::initializer_list<std::string_view> schemes) {
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return false;
    if (std::find(schemes.begin(), schemes.end(), text.substr(0, sep)) == schemes.end()) return false;
    const std::string_view rest = text.substr(sep + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view host = authority.substr(0, authority.rfind(':'));
    if (host.empty()) return false;
    if (authority.size() != host.size()) {
        const std::string_view port = authority.substr(host.size() + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // A colon with an empty, non-numeric or out-of-range port, such as "host:" or
        // "host:70000", fails.
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return false;
    }
    // Spaces, control characters and bytes outside printable ASCII anywhere in the text fail it.
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
    });
}

// Standard base64 (padding optional); nothing for any other character or a dangling bit group.
std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else return std::nullopt;
        // Each character adds six bits; once eight or more are pending, the top eight become a
        // byte. For "TQ", 19 then 16 give acc 1232 with 12 bits, and one byte, (1232 >> 4) & 0xFF
        // = 0x4D, is emitted with 4 bits left.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Fewer than six leftover bits are the padding bits of a final group of 2 or 3 characters. Six
    // or more mean a lone final character that cannot form a byte, as in "T".
    if (bits >= 6) return std::nullopt;
    return out;
}

// The update key: base64 of a minisign public-key file, whose second line is base64 of the
// 2-byte algorithm tag "Ed", the 8-byte key id and the 32-byte Ed25519 key.
std::expected<void, std::string> check_pubkey(std::string_view pubkey) {
    const auto file = base64_decode(pubkey);
    if (!file) return std::unexpected("updater pubkey is not base64");
    const std::size_t first_end = file->find('\n');
    if (!file->starts_with("untrusted comment:") || first_end == std::string::npos) {
        return std::unexpected("updater pubkey is not a minisign public-key file");
    }
    std::string_view key_line = std::string_view(*file).substr(first_end + 1);
    // One trailing newline is dropped, since the decoder rejects any character outside the
    // alphabet.
    if (key_line.ends_with('\n')) key_line.remove_suffix(1);
    const auto key = base64_decode(key_line);
    // The 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key.
    if (!key || key->size() != 42 || !key->starts_with("Ed")) {
        return std::unexpected("updater pubkey holds no Ed25519 minisign key");
    }
    return {};
}

ContentSecurityPolicy make_policy(std::string_view scheme) {
    // default-src admits the app's own scheme so pages served under it can load. connect-src keeps
    // the web site as its last source, which validate checks with sources.back().
    // upgrade-insecure-requests has no sources and renders as its bare name.
    return ContentSecurityPolicy{{
        {"default-src", {"'self'", std::string(scheme) + ":"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "asset:", "https://asset.localhost", "data:"}},
        {"connect-src", {"'self'", build_settings::kWebsiteUrl}},
        {"object-src", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"child-src", {"'none'"}},
        {"form-action", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"frame-ancestors", {"'none'"}},
        {"upgrade-insecure-requests", {}},
    }};
}

Capability make_capability() {
    Capability capability;
    capability.identifier = "main-capability";
    capability.description = "Main window capabilities";
    capability.local = true;
    capability.windows = {"*"};
    capability.permissions = {"store:default",      "dialog:default",         "fs:default",
                              "updater:default",    "core:event:default",     "core:app:allow-version",
                              "process:default",    "opener:allow-open-url",  "opener:allow-default-urls"};
    return capability;
}

}  // namespace

// Major 1, minor 2, patch 3 with pre "rc.1" and build "7" give "1.2.3-rc.1+7".
std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    const auto invalid = [&] { return std::unexpected("invalid semantic version: " + std::string(text)); };
    SemVer version;
    std::string_view core = text;
    // Build metadata is cut at the first '+' before the prerelease is cut at the first '-'. So in
    // "1.0.0-rc-1+b-2", pre is "rc-1" and build is "b-2", and hyphens pass because identifier
    // parts allow them.
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!is_identifier_list(version.build)) return invalid();
        core = core.substr(0, plus);
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(core.substr(dash + 1));
        if (!is_identifier_list(version.pre)) return invalid();
        core = core.substr(0, dash);
    }
    const std::size_t dot1 = core.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return invalid();
    const auto major = parse_number(core.substr(0, dot1), text);
    const auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), text);
    const auto patch = parse_number(core.substr(dot2 + 1), text);
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string ContentSecurityPolicy::text() const { return text_with_script_sources({}); }

std::string ContentSecurityPolicy::text_with_script_sources(std::span<const std::string> extra) const {
    std::string out;
    for (const CspDirective& directive : directives) {
        if (!out.empty()) out += ' ';
        out += directive.name;
        std::vector<std::string_view> sources(directive.sources.begin(), directive.sources.end());
        // Only script-src takes the extra sources, each appended once and after the directive's
        // own. Directives are separated by a space and each ends with ';'.
        if (directive.name == "script-src") {
            for (const std::string& source : extra) {
                if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
            }
        }
        for (const std::string_view source : sources) {
            out += ' ';
            out += source;
        }
        out += ';';
    }
    return out;
}

std::string PackagedConfig::csp_header_for(std::string_view asset_path) const {
    const std::vector<std::string> hashes = assets.script_hashes(asset_path);
    return csp.text_with_script_sources(hashes);
}

// Checks run in this order, and the first failure is the answer.
std::expected<void, std::string> validate(const PackagedConfig& config) {
    const auto version = parse_semver(config.version);
    if (!version) return std::unexpected(version.error());
    // The version text must parse and equal the version recorded in the package info.
    if (*version != config.package.version) return std::unexpected("package version differs from " + config.version);
    if (config.windows.empty()) return std::unexpected("no window configured");
    if (auto resolved = resolve_capability(config.capability); !resolved) return std::unexpected(resolved.error());
    if (!is_url(config.build.dev_url, {"http", "https"})) {
        return std::unexpected("invalid development server address: " + config.build.dev_url);
    }
    if (config.updater.endpoints.empty()) return std::unexpected("no updater endpoint");
    for (const std::string& endpoint : config.updater.endpoints) {
        if (!is_url(endpoint, {"https"})) return std::unexpected("updater endpoint is not an HTTPS address: " + endpoint);
    }
    for (const CspDirective& directive : config.csp.directives) {
        // The connect-src check relies on make_policy placing the web site last.
        if (directive.name == "connect-src" && !is_url(directive.sources.back(), {"https"})) {
            return std::unexpected("web site is not an HTTPS address: " + directive.sources.back());
        }
    }
    return check_pubkey(config.updater.pubkey);
}

std::expected<PackagedConfig, std::string> try_build_app_context() {
    PackagedConfig config;
    // config.version is read as the default-constructed record holds it, and the same text is
    // checked again in validate.
    auto version = parse_semver(config.version);
    if (!version) return std::unexpected(version.error());
    config.package = PackageInfo{"Forklume", std::move(*version), "Orvellan", "Forklume", "forklume"};
    config.icon = default_window_icon();
    config.uri_scheme = "forklume";
    config.csp = make_policy(config.uri_scheme);
    config.capability = make_capability();
    auto permissions = resolve_capability(config.capability);
    if (!permissions) return std::unexpected(permissions.error());
    config.permissions = std::move(*permissions);
    config.updater = UpdaterConfig{{build_settings::kUpdaterEndpoint}, packaged_updater_pubkey()};
    config.build = BuildConfig{"../dist",
                               build_settings::kDevUrl,
                               {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                "icons/icon.ico"}};
    // validate repeats resolve_capability, so a capability that resolved above still has to pass
    // alongside the other checks.
    if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
    return config;
}

PackagedConfig build_app_context() {
    auto config = try_build_app_context();
    if (!config) {
        std::fprintf(stderr, "invalid packaged configuration: %s\n", config.error().c_str());
        std::fflush(stderr);
        // The reason is printed to stderr first, then the process ends with status 101 instead of
        // returning a partial configuration.
        std::exit(101);
    }
    return std::move(*config);
}

}  // namespace forklume_lib::config
