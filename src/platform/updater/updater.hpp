// The self-updater: release check, download, signature check and installation of a new
// executable, and the restart into it. No GTK here; the shell's updater and process
// plug-ins call these functions.
//
// The road of an update:
//   check()     GET of the release manifest "latest.json" over HTTPS; answers the release
//               when its version is newer than ours (semantic-version order), else nothing.
//   download()  GET of the release's package over HTTPS into memory, with a size limit.
//   verify()    the package's minisign signature against the packaged public key; nothing
//               is written anywhere before it passes.
//   install()   the verified bytes written beside the running executable, flushed, given
//               the old file's mode and renamed over it; on any failure nothing is replaced
//               and no temporary file stays.
//   exec_self() the process replaced by the installed executable with the same arguments.
//
// Every network transfer verifies the server's certificate and host name, speaks only
// HTTPS (redirects too) and has connect and total time limits. Errors are texts a user
// can act on; the page shows them after "Failed to check for updates: " or
// "Failed to install update: ".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::platform::updater {

// ---- Semantic versions -------------------------------------------------------------

// MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD], as semver.org 2.0.0 defines it (a leading "v"
// is accepted). Precedence: the numbers, then a version with a pre-release is lower than
// the same version without; pre-release identifiers compare left to right, numeric ones
// as numbers and below alphanumeric ones, a shorter list lower when all else is equal.
// Build metadata takes no part in precedence.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers
    std::string text;                // as written

    static std::optional<Version> parse(std::string_view text);
};
std::strong_ordering compare(const Version& a, const Version& b);

// ---- Release manifest ---------------------------------------------------------------

// This build's key in a manifest's "platforms", e.g. "linux-x86_64".
std::string platform_key();

// What the manifest says about the release for this platform.
struct Release {
    std::string version;   // as the manifest writes it ("version", else "name")
    std::optional<std::string> notes;     // "notes"
    std::optional<std::string> pub_date;  // "pub_date"
    std::string url;        // the package's HTTPS address
    std::string signature;  // base64 of the package's minisign signature file
    nlohmann::json raw;     // the whole manifest
};

// Reads a manifest's text for platform; fails with a message naming what is wrong.
std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view platform);

// ---- Settings -------------------------------------------------------------------------

struct Limits {
    std::size_t manifest_bytes = 1 << 20;          // 1 MiB
    std::size_t package_bytes = 256u << 20;        // 256 MiB
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds manifest_timeout{60};     // whole transfer of the manifest
    std::chrono::seconds package_timeout{30 * 60}; // whole transfer of the package
    // A transfer slower than this many bytes per second for stall_time is given up.
    long stall_bytes_per_second = 512;
    std::chrono::seconds stall_time{60};
};

struct Settings {
    std::vector<std::string> endpoints;  // HTTPS addresses of "latest.json", tried in order
    std::string pubkey;                  // minisign public-key file, base64-encoded as a whole
    std::string current_version;         // the running program's version, "0.1.8"
    std::string platform = platform_key();
    // A PEM file of certificate authorities to trust in place of the system's; empty for the
    // system's own. Verification stays on whatever this holds.
    std::string ca_bundle;
    Limits limits;
};

// The names of the two environment variables that tests use to point the program at their
// own release server: FORKLUME_UPDATER_TEST_ENDPOINT (an HTTPS address that replaces the
// packaged endpoints) and FORKLUME_UPDATER_TEST_CA_BUNDLE (a PEM file of the certificate
// authorities to trust in place of the system's). Nothing else can be changed at run time:
// the public key stays the packaged one, and no setting turns certificate checks off.
inline constexpr const char* TEST_ENDPOINT_VARIABLE = "FORKLUME_UPDATER_TEST_ENDPOINT";
inline constexpr const char* TEST_CA_BUNDLE_VARIABLE = "FORKLUME_UPDATER_TEST_CA_BUNDLE";

// The packaged settings with the two test variables applied when they are set.
Settings settings_from(std::vector<std::string> endpoints, std::string pubkey, std::string current_version);

// ---- Check, download, verify, install --------------------------------------------------

// Fetches the manifest (each endpoint in turn until one answers) and answers the release
// when it is newer than settings.current_version, nothing when it is not.
std::expected<std::optional<Release>, std::string> check(const Settings& settings);

// Progress of a download: called once with the announced length (nullopt when the server
// announces none) before the first bytes, then with the size of each piece received.
struct Progress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
};

// Downloads the release's package into memory (at most settings.limits.package_bytes).
std::expected<std::vector<std::uint8_t>, std::string> download(const Settings& settings, const Release& release,
                                                               const Progress& progress = {});

// Checks bytes against signature (base64 of a minisign signature file) and pubkey (base64 of
// a minisign public-key file): the key ids match, the signature over the bytes ("Ed") or over
// their BLAKE2b-512 hash ("ED") holds, and the global signature over the signature and its
// trusted comment holds.
std::expected<void, std::string> verify(std::span<const std::uint8_t> bytes, std::string_view signature,
                                        std::string_view pubkey);

// download() then verify() against settings.pubkey: the package's bytes once its signature held.
std::expected<std::vector<std::uint8_t>, std::string> download_verified(const Settings& settings,
                                                                        const Release& release,
                                                                        const Progress& progress = {});

// Replaces the file at target with bytes: written to a new file in target's folder, given
// target's permission bits, flushed to disk and renamed over target, then the folder flushed.
// On failure target is untouched and the new file is removed. One installation runs at a time.
std::expected<void, std::string> install(std::span<const std::uint8_t> bytes, const std::filesystem::path& target);

// ---- The running executable -----------------------------------------------------------

// The path of this program's executable as /proc/self/exe named it the first time this was
// called (call it at start-up): install() renames the new executable to this same path, after
// which /proc/self/exe names the old, removed file.
const std::filesystem::path& executable_path();

// Replaces the process with executable_path(), given the arguments this process was started
// with (/proc/self/cmdline) and its environment. Descriptors other than 0, 1 and 2 are closed
// in the new program. An install() under way is finished first. Returns only on failure, with
// the reason.
std::string exec_self();

}  // namespace forklume_lib::platform::updater
