/*
 * Turns the FORKLUME_LOG value into ranked entries and decides whether an event without fields
 * passes. parse cuts the value at every comma, reads each piece with parse_entry (which relies on
 * parse_level and count_of), and lets a later piece with the same target and fields overwrite an
 * earlier one. The constructor sorts the entries into rank order and caches the most verbose
 * field-less level, so enabled can reject early before looking for the first matching entry.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace forklume_lib::platform::log {

namespace {

std::optional<int> parse_level(std::string_view s) {
    if (s.empty()) return 1;
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
    static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 6; ++i) {
        const auto n = names[i];
        if (n.size() == s.size() &&
            std::equal(n.begin(), n.end(), s.begin(), [](char a, char b) {
                // The names are all lowercase, so lowering only the input byte makes the match
                // case-insensitive: "WARN" matches index 2.
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            return i;
    }
    return std::nullopt;
}

std::size_t count_of(std::string_view s, std::string_view part) {
    std::size_t n = 0;
    // Counts matches that do not overlap, because the search resumes after each one: "[{[{" holds
    // "[{" twice.
    for (auto pos = s.find(part); pos != std::string_view::npos; pos = s.find(part, pos + part.size())) ++n;
    return n;
}

std::expected<Filter::Entry, std::string> parse_entry(std::string_view text) {
    Filter::Entry entry;
    if (text.empty()) {
        entry.level = 1;
        return entry;
    }
    if (count_of(text, "=") > 1) return std::unexpected(fmt::format("entry \"{}\" holds more than one '='", text));
    const auto eq = text.find('=');
    const std::string_view lhs = text.substr(0, eq);
    std::optional<std::string_view> rhs;
    if (eq != std::string_view::npos) rhs = text.substr(eq + 1);

    if (rhs) {
        const auto level = parse_level(*rhs);
        if (!level) return std::unexpected(fmt::format("entry \"{}\" has an invalid level \"{}\"", text, *rhs));
        entry.level = *level;
    } else if (const auto level = parse_level(lhs); level && !lhs.empty()) {
        entry.level = *level;  // a level alone
        return entry;
    } else {
        entry.level = 5;  // a target alone: every level
    }

    std::string_view target = lhs;
    const auto open = lhs.find("[{");
    if (open != std::string_view::npos) {
        if (count_of(lhs, "[{") > 1) return std::unexpected(fmt::format("entry \"{}\" holds more than one \"[{{\"", text));
        std::string_view list = lhs.substr(open + 2);
        if (list.size() < 2 || list.substr(list.size() - 2) != "}]")
            return std::unexpected(fmt::format("the field list of entry \"{}\" does not end with \"}}]\"", text));
        list.remove_suffix(2);
        // The whole text between "[{" and "}]" becomes one field, and "[{}]" adds none;
        // "[{x}]=info" or "=warn" leave an empty target, which stays nullopt and so matches every
        // target.
        if (!list.empty()) entry.fields.emplace_back(list);
        target = lhs.substr(0, open);
    }
    if (!target.empty()) entry.target = std::string(target);
    return entry;
}

}  // namespace

Filter::Filter(std::vector<Entry> entries) : entries_(std::move(entries)) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.target.has_value() != b.target.has_value()) return a.target.has_value();
        const std::size_t la = a.target ? a.target->size() : 0, lb = b.target ? b.target->size() : 0;
        if (la != lb) return la > lb;
        return a.fields.size() > b.fields.size();
    });
    // enabled skips entries with fields, so only field-less levels set this bound; with no such
    // entry it stays 0 and every event fails the early check.
    for (const auto& e : entries_)
        if (e.fields.empty()) most_verbose_ = std::max(most_verbose_, e.level);
}

Filter Filter::defaults() { return Filter({Entry{std::nullopt, {}, 3}}); }

Filter Filter::nothing() { return Filter({}); }

std::expected<Filter, std::string> Filter::parse(std::string_view value) {
    std::vector<Entry> entries;
    std::size_t start = 0;
    while (true) {
        const auto comma = value.find(',', start);
        const auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        auto entry = parse_entry(piece);
        if (!entry) return std::unexpected(entry.error());
        // Worked case: "debug," ends in an empty piece, which parses as a target-less error entry
        // and replaces the debug one, leaving error as the default.
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.target == entry->target && e.fields == entry->fields;
        });
        if (same != entries.end())
            *same = std::move(*entry);
        else
            entries.push_back(std::move(*entry));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return Filter(std::move(entries));
}

bool Filter::enabled(Level level, std::string_view target) const {
    const int l = static_cast<int>(level);
    if (l > most_verbose_) return false;
    for (const auto& e : entries_) {
        if (!e.fields.empty()) continue;  // our events carry no fields
        // A plain text prefix, not a module boundary: target "forklume" matches "forklume_lib::x".
        if (e.target && !target.starts_with(*e.target)) continue;
        // An off entry (0) drops every level for the targets it matches, even where a shorter or
        // untargeted entry would allow the event.
        return l <= e.level;
    }
    return false;
}

}  // namespace forklume_lib::platform::log
