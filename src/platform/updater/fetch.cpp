// HTTPS transfers with libcurl, and the release check built on them.
#include "platform/updater/updater.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace forklume_lib::platform::updater {

namespace {

// curl_global_init runs once per process, on the first fetch, through call_once so that concurrent
// first fetches cannot both run it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Picks the largest unit that divides exactly: 3072 gives "3 KiB", while 1536 stays "1536 bytes"
// because it is not a whole KiB.
std::string size_text(std::size_t bytes) {
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (1 << 10) && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::string host_of(std::string_view url) {
    auto rest = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

bool is_https(std::string_view url) {
    if (url.size() <= 8) return false;
    std::string scheme(url.substr(0, 8));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}

// State shared by fetch and the on_body write callback through CURLOPT_WRITEDATA; it lives on
// fetch's stack for the single perform call.
struct Transfer {
    CURL* curl = nullptr;
    std::size_t max_bytes = 0;
    std::vector<std::uint8_t> body;
    // Set when on_body refuses a chunk over max_bytes, so fetch can tell a size stop apart from
    // other CURLE_WRITE_ERROR causes.
    bool too_large = false;
    // Makes progress->started fire at most once per transfer.
    bool started = false;
    const Progress* progress = nullptr;
};

// libcurl's write callback: appends each chunk to body, but drives progress only for a 2xx
// response, so an error page is stored without being reported as download progress.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so body never grows past max_bytes while data arrives, on top of
    // the up-front CURLOPT_MAXFILESIZE_LARGE limit.
    if (t.body.size() + n > t.max_bytes) {
        t.too_large = true;
        return 0;  // anything but n ends the transfer
    }
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    if (success && t.progress && !t.started) {
        t.started = true;
        // libcurl reports -1 when the length is unknown; that is passed on as nullopt.
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (t.progress->started)
            t.progress->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                            : std::nullopt);
    }
    t.body.insert(t.body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
    if (success && t.progress && t.progress->chunk) t.progress->chunk(n);
    return n;
}

// GET of url over HTTPS into memory. what names the thing in messages ("release manifest").
std::expected<std::vector<std::uint8_t>, std::string> fetch(const Settings& settings, const std::string& url,
                                                            std::string_view what, std::size_t max_bytes,
                                                            std::chrono::seconds total_time,
                                                            const Progress* progress = nullptr) {
    // Refused before any network work; the protocol options below force the same scheme on
    // redirects.
    if (!is_https(url)) return std::unexpected(fmt::format("The address of the {} is not HTTPS: {}", what, url));
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected("Failed to start a download: libcurl could not be initialised");
    CURL* curl = handle.get();
    Transfer transfer{curl, max_bytes, {}, false, false, progress};
    // libcurl writes failure text here during perform; zero-initialised so that an empty first
    // byte means no message, and curl_easy_strerror is used instead.
    char error[CURL_ERROR_SIZE] = {};
    const std::string agent = "Forklume/" + settings.current_version;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which a multithreaded process cannot rely
    // on.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // HTTPS only, for the first request and for every redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // At most 5 redirects; one more ends with CURLE_TOO_MANY_REDIRECTS, reported below.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Certificate and host name are always verified; only the trusted authorities can change.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 is the lowest version accepted.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An empty ca_bundle keeps libcurl's default authorities; settings_from fills it from the test
    // variable.
    if (!settings.ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_bundle.c_str());
    // Time and size limits.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.limits.connect_timeout.count()));
    // total_time caps the whole transfer, redirects included; the manifest and the package each
    // pass their own limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(total_time.count()));
    // A transfer slower than stall_bytes_per_second for stall_time seconds is aborted as a
    // timeout.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.limits.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.limits.stall_time.count()));
    // max_bytes is also given to libcurl, so a response whose announced length is too large is
    // refused as CURLE_FILESIZE_EXCEEDED before its body arrives.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    // Blocks the calling thread until the transfer ends.
    const CURLcode code = curl_easy_perform(curl);
    // Prefers libcurl's specific message from the error buffer over the generic text for the code.
    const std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    const std::string host = host_of(url);
    // Each failure code becomes a message naming the host and, where relevant, the object; only
    // CURLE_OK falls through to the status check.
    switch (code) {
        case CURLE_OK: break;
        case CURLE_FILESIZE_EXCEEDED:
            return std::unexpected(fmt::format("The {} is larger than the limit of {}", what, size_text(max_bytes)));
        // on_body returning 0 surfaces as a write error; too_large separates the size case from
        // others.
        case CURLE_WRITE_ERROR:
            if (transfer.too_large)
                return std::unexpected(
                    fmt::format("The {} is larger than the limit of {}", what, size_text(max_bytes)));
            return std::unexpected(fmt::format("Failed to download the {}: {}", what, detail));
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first address is HTTPS, so a refused protocol comes from a redirect.
            return std::unexpected(fmt::format(
                "The update server ({}) redirected the {} to an address that is not HTTPS; refused", host, what));
        case CURLE_TOO_MANY_REDIRECTS:
            return std::unexpected(fmt::format("The update server ({}) redirected too many times", host));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return std::unexpected(fmt::format(
                "Could not reach the update server ({}): {}. Check the network connection and try again", host,
                detail));
        case CURLE_OPERATION_TIMEDOUT:
            return std::unexpected(
                fmt::format("The update server ({}) did not answer in time: {}. Try again later", host, detail));
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return std::unexpected(
                fmt::format("The update server's certificate ({}) could not be verified: {}", host, detail));
        case CURLE_SSL_CONNECT_ERROR:
            return std::unexpected(
                fmt::format("A secure connection to the update server ({}) failed: {}", host, detail));
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return std::unexpected(fmt::format(
                "The download of the {} from {} broke off before it was complete: {}. Try again", what, host, detail));
        default: return std::unexpected(fmt::format("Failed to download the {} from {}: {}", what, host, detail));
    }
    // libcurl finishes a 4xx or 5xx response as CURLE_OK, so the status is checked here, and the
    // body of such a response is dropped.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300)
        return std::unexpected(fmt::format("The update server ({}) answered the request for the {} with HTTP status {}",
                                           host, what, status));
    // An empty 2xx body never calls on_body, so started is reported here with length 0, and the
    // caller still sees started before finishing.
    if (progress && !transfer.started && progress->started) progress->started(0);
    return std::move(transfer.body);
}

}  // namespace

// Tries endpoints in order, and only a fetch failure moves on to the next one; a bad manifest from
// a reachable server ends the check at once. An offered version equal to the current one makes
// compare return 0 and yields an empty optional.
std::expected<std::optional<Release>, std::string> check(const Settings& settings) {
    const auto current = Version::parse(settings.current_version);
    if (!current) return std::unexpected("This program's version is not a semantic version: " + settings.current_version);
    if (settings.endpoints.empty()) return std::unexpected("No update server is configured");
    std::string last_error;
    for (const std::string& endpoint : settings.endpoints) {
        auto body = fetch(settings, endpoint, "release manifest", settings.limits.manifest_bytes,
                          settings.limits.manifest_timeout);
        if (!body) {
            last_error = body.error();
            continue;
        }
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        auto release = parse_manifest(text, settings.platform);
        if (!release) return std::unexpected(release.error());
        const auto offered = Version::parse(release->version);
        if (!offered)
            return std::unexpected("The release manifest's version is not a semantic version: " + release->version);
        if (compare(*offered, *current) <= 0) return std::optional<Release>();
        return std::optional<Release>(std::move(*release));
    }
    // Reached only when every endpoint failed to fetch; the last failure's message is returned.
    return std::unexpected(last_error);
}

// Returns the package without checking its signature; download_verified adds that check.
std::expected<std::vector<std::uint8_t>, std::string> download(const Settings& settings, const Release& release,
                                                               const Progress& progress) {
    return fetch(settings, release.url, "update", settings.limits.package_bytes, settings.limits.package_timeout,
                 &progress);
}

std::expected<std::vector<std::uint8_t>, std::string> download_verified(const Settings& settings,
                                                                        const Release& release,
                                                                        const Progress& progress) {
    // The signature is checked over the whole package after the transfer, using the key from
    // settings, and the bytes are returned only when verify succeeds.
    auto bytes = download(settings, release, progress);
    if (!bytes) return bytes;
    if (auto ok = verify(*bytes, release.signature, settings.pubkey); !ok) return std::unexpected(ok.error());
    return bytes;
}

}  // namespace forklume_lib::platform::updater
