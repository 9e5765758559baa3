/*
 * Reads a JSON release manifest into a Release: the version comes from "version" or else "name",
 * with optional notes and date. The url and signature come from this platform's entry under
 * "platforms", or else from the top level. The file also supplies this build's platform key and
 * builds Settings, letting environment variables override the endpoints and the CA bundle.
 */
#include "platform/updater/updater.hpp"

#include <cctype>
#include <cstdlib>

namespace forklume_lib::platform::updater {

namespace {

// A missing key and a non-string value both give nullopt, so a wrong type is treated as absent.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

// Chosen at compile time from the target architecture; an x86_64 build looks up "linux-x86_64"
// under "platforms".
std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-riscv64";
#else
    return "linux-unknown";
#endif
}

std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform) {
    // Parses without exceptions; invalid JSON yields a discarded value, which is checked next.
    auto manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded()) return std::unexpected("The release manifest is not valid JSON");
    if (!manifest.is_object()) return std::unexpected("The release manifest is not a JSON object");

    Release release;
    auto version = text_member(manifest, "version");
    if (!version) version = text_member(manifest, "name");
    if (!version) return std::unexpected("The release manifest names no version");
    release.version = *version;
    release.notes = text_member(manifest, "notes");
    release.pub_date = text_member(manifest, "pub_date");

    // The entry for this platform, else the top-level one.
    const nlohmann::json* entry = nullptr;
    std::string where = "release manifest";
    if (const auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
        if (const auto it = platforms->find(std::string(platform)); it != platforms->end() && it->is_object()) {
            entry = &*it;
            where = "release manifest's entry for " + std::string(platform);
        }
    }
    // The top level serves as the entry only when it carries a url or a signature, so a manifest
    // that lacks this platform gets the "no download" message rather than a missing-url one.
    if (!entry && (manifest.contains("url") || manifest.contains("signature"))) entry = &manifest;
    if (!entry) {
        return std::unexpected("The release manifest has no download for this platform (" + std::string(platform) +
                               ")");
    }
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url) return std::unexpected("The " + where + " has no download address (url)");
    if (!signature) return std::unexpected("The " + where + " has no signature");
    // Checked while parsing as well as in fetch, so a non-HTTPS address fails before any download
    // is tried.
    if (!is_https(*url)) return std::unexpected("The update's download address is not HTTPS: " + *url);
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    release.raw = std::move(manifest);
    return release;
}

Settings settings_from(std::vector<std::string> endpoints, std::string pubkey, std::string current_version) {
    Settings settings;
    settings.endpoints = std::move(endpoints);
    settings.pubkey = std::move(pubkey);
    settings.current_version = std::move(current_version);
    // A non-empty test endpoint replaces all configured endpoints; an empty value is ignored.
    if (const char* endpoint = std::getenv(TEST_ENDPOINT_VARIABLE); endpoint && *endpoint)
        settings.endpoints = {endpoint};
    if (const char* bundle = std::getenv(TEST_CA_BUNDLE_VARIABLE); bundle && *bundle) settings.ca_bundle = bundle;
    return settings;
}

}  // namespace forklume_lib::platform::updater
