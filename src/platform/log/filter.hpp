// The log filter: which events pass, read from the value of FORKLUME_LOG.
//
// The value is a list of entries separated by commas (every comma separates, even
// inside "[{...}]"; blanks are kept). An entry is
//   LEVEL                  the default for every target
//   TARGET                 every level for that target
//   TARGET=LEVEL           that target down to LEVEL
//   TARGET[{FIELD}]=LEVEL  only events that carry FIELD (the target may be empty)
// LEVEL is off/error/warn/info/debug/trace in any letter case or 0-5; an empty level
// and an empty entry mean error. Two "=", two "[{", a field list not ending in "}]"
// or an unknown level make the whole value malformed.
//
// Matching: an entry matches when its target is a prefix of the event's target.
// Entries with a target rank before those without, longer targets before shorter,
// more fields before fewer; the first match decides. No match drops the event.
// A later entry with the same target and fields replaces the earlier one.
#pragma once

#include "platform/log/log.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::platform::log {

class Filter {
public:
    struct Entry {
        std::optional<std::string> target;  // nullopt: applies to every target
        std::vector<std::string> fields;    // field names the event must carry
        int level = 0;                      // 0 off, 1 error ... 5 trace
    };

    // Info and above for every target: the filter when FORKLUME_LOG is unset.
    static Filter defaults();
    // A filter without entries: nothing passes.
    static Filter nothing();
    // Parses a value; the error is the reason it is malformed.
    static std::expected<Filter, std::string> parse(std::string_view value);

    // Whether an event without fields passes.
    bool enabled(Level level, std::string_view target) const;
    // Entries in rank order.
    const std::vector<Entry>& entries() const { return entries_; }

private:
    explicit Filter(std::vector<Entry> entries);
    std::vector<Entry> entries_;
    int most_verbose_ = 0;  // no event more verbose than this can pass
};

}  // namespace forklume_lib::platform::log
