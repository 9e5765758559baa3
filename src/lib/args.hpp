// Decoding of a page call's parameters, with the rejection texts the page relies on:
//   invalid args `KEY` for command `NAME`: DETAIL
// where DETAIL is "command NAME missing required key KEY" (no such key, or the payload is
// no JSON object), the bytes-payload text, or the JSON reader's description of a type
// mismatch in the usual wording ("invalid type: integer `1`, expected a string").
#pragma once

#include "lib/commands.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace forklume_lib::args {

// The argument-error prefix: "invalid args `KEY` for command `NAME`: ".
std::string prefix(std::string_view command, std::string_view key);

// The payload parameters of one call. Every error already carries the prefix.
class Payload {
public:
    Payload(std::string_view command, const InvokeBody& body) : command_(command), body_(body) {}

    // The value under key, exactly as written (letter case included).
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;

    // A value read by reader (const json& -> std::expected<T, std::string> with the bare
    // description); its error gets the prefix.
    template <class Reader>
    auto read(std::string_view key, Reader reader) const
        -> std::expected<typename decltype(reader(std::declval<const nlohmann::json&>()))::value_type, std::string> {
        auto v = value(key);
        if (!v) return std::unexpected(std::move(v.error()));
        auto r = reader(**v);
        if (!r) return std::unexpected(prefix(command_, key) + r.error());
        return std::move(*r);
    }

private:
    std::string_view command_;
    const InvokeBody& body_;
};

}  // namespace forklume_lib::args
