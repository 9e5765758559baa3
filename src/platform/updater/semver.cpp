/*
 * Parses semantic-version text into Version and orders two versions. Version::parse works from the
 * outside in: an optional leading 'v', then build metadata after the first '+', then pre-release
 * identifiers after the first '-' of what is left, then exactly three core numbers. compare
 * depends on parse having refused numeric identifiers with leading zeros.
 */
#include "platform/updater/updater.hpp"

#include <algorithm>
#include <charconv>

namespace forklume_lib::platform::updater {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits, no leading zero unless it is "0", fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars reports result_out_of_range for values above 2^64-1, so such parts are refused
    // rather than wrapped.
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Always yields at least one part: an empty input gives one empty part, and doubled or trailing
// separators give empty parts, which the callers then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    Version v;
    v.text = std::string(text);
    std::string_view rest = text;
    if (rest.starts_with('v')) rest.remove_prefix(1);
    // Build metadata is cut off first because '-' may appear inside it; e.g. "v1.2.3-rc.1+b-7"
    // gives build ["b-7"], then pre ["rc", "1"], then core 1.2.3.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.')) {
            if (!identifier_chars(id)) return std::nullopt;
            v.build.emplace_back(id);
        }
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            // A numeric identifier must also pass number(): "01", or one too large for 64 bits, is
            // refused, while "0a" counts as alphanumeric and passes.
            if (!identifier_chars(id) || (all_digits(id) && !number(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release is lower than the release itself.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Example: "9" against "10" is decided by length (1 < 2), so 9 comes first, where a plain
        // text comparison would put "10" first.
        const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
        if (an && bn) {
            // Equal-length digit strings without leading zeros order as their numbers.
            if (auto c = a.pre[i].size() <=> b.pre[i].size(); c != 0) return c;
            if (auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a.pre[i] <=> b.pre[i]; c != 0) {
            return c;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

}  // namespace forklume_lib::platform::updater
