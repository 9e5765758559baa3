// minisign signatures checked with libsodium.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of 42 bytes: the
// algorithm "Ed", the 8-byte key id and the 32-byte Ed25519 public key. A signature file is
// four lines: "untrusted comment: ...", the base64 of 74 bytes (algorithm "Ed" for a signature
// over the file itself or "ED" for one over its BLAKE2b-512 hash, key id, 64-byte signature),
// "trusted comment: TEXT", and the base64 of the 64-byte global signature over the signature
// bytes followed by TEXT.
#include "platform/updater/updater.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <mutex>

namespace forklume_lib::platform::updater {

namespace {

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// base64 with or without padding; blanks and line ends ignored.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
    }
    while (!clean.empty() && clean.back() == '=') clean.pop_back();
    std::string out(clean.size() * 3 / 4 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(), clean.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != clean.data() + clean.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A key id as minisign prints it: the 8 bytes as a little-endian number in upper-case hex.
std::string key_id_text(const unsigned char* id) {
    std::string text;
    for (int i = 7; i >= 0; --i) text += fmt::format("{:02X}", id[i]);
    return text;
}

struct PublicKey {
    std::array<unsigned char, 8> id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

std::expected<PublicKey, std::string> read_public_key(std::string_view pubkey) {
    const auto file = base64_decode(pubkey);
    const auto lines = file ? lines_of(*file) : std::vector<std::string_view>{};
    if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return std::unexpected("The packaged update key is not a minisign public key");
    const auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected("The packaged update key is not a minisign Ed25519 public key");
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

}  // namespace

std::expected<void, std::string> verify(std::span<const std::uint8_t> bytes, std::string_view signature,
                                        std::string_view pubkey) {
    if (!sodium_ready()) return std::unexpected("The signature check could not start: libsodium failed to initialise");
    const auto key = read_public_key(pubkey);
    if (!key) return std::unexpected(key.error());

    const auto file = base64_decode(signature);
    if (!file) return std::unexpected("The update's signature is not base64 text");
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return std::unexpected("The update's signature is not a minisign signature file");
    const auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES)
        return std::unexpected("The update's signature is not a minisign signature file");
    const auto algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return std::unexpected("The update's signature uses an unknown algorithm");
    const auto* sig_id = reinterpret_cast<const unsigned char*>(sig->data() + 2);
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    if (std::memcmp(sig_id, key->id.data(), 8) != 0)
        return std::unexpected(fmt::format("The update is signed with another key (key id {}, expected {})",
                                           key_id_text(sig_id), key_id_text(key->id.data())));

    int ok;
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
        crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key->key.data());
    } else {
        ok = crypto_sign_verify_detached(sig_bytes, bytes.data(), bytes.size(), key->key.data());
    }
    if (ok != 0) return std::unexpected("The update's signature does not match the downloaded file");

    const auto trusted = lines[2].substr(TRUSTED_PREFIX.size());
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected("The update's signature has no valid global signature");
    std::string signed_text(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
    signed_text.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key->key.data()) != 0)
        return std::unexpected("The update's signature has a trusted comment that was not signed with it");
    return {};
}

}  // namespace forklume_lib::platform::updater
