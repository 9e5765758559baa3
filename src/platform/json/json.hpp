// JSON text in and out, as the store files and the command replies need it:
//  - writers: the store files' pretty layout (two-blank indentation, "key": value, "{}" and
//    "[]" for empty containers, no final line break) and the compact form of replies; in
//    strings only quotation marks, backslashes and control characters are escaped, floats
//    are written in their shortest round-trip form ("1.0", "1.5", "1e100");
//  - a reader that refuses nesting deeper than MAX_NESTING, so no caller recurses deeply;
//  - the one decoder of a page call's body, which the window and forklume-invoke share;
//  - descriptions of a value that does not fit a record, worded as serde_json words them
//    ("invalid type: integer `5`, expected a string", "missing field `path`").
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace forklume_lib::platform::json {

// Containers nested deeper than this make a text unreadable.
inline constexpr std::size_t MAX_NESTING = 127;

std::string to_pretty_text(const nlohmann::json& value);
std::string to_pretty_text(const nlohmann::ordered_json& value);
// Appends s as a JSON string: quotation marks, backslashes and control characters escaped,
// other text as it is; text that is not UTF-8 is written repaired (U+FFFD).
void append_string(std::string& out, std::string_view s);
std::string to_compact_text(const nlohmann::json& value);
std::string to_compact_text(const nlohmann::ordered_json& value);

// The shortest text that reads back as the same double: plain digits with a ".0" on whole
// numbers from 1e-5 up to below 1e16, an exponent otherwise ("0.1", "100.0", "1e16", "1e-6").
// Not finite: "null".
std::string format_float(double value);

// A double as it appears in a value description: every digit written out, no exponent, and
// ".0" on whole numbers ("1.0", "1.5", "18446744073709552000.0", "0.0000001").
std::string display_float(double value);

// The value of a whole JSON text (white space around it allowed), or nothing when the text
// is not JSON, not UTF-8, or nested deeper than max_nesting. Of a key repeated in one
// object the last value counts.
std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_nesting = MAX_NESTING);

// How deeply containers nest in value: 0 for a scalar, 1 for an array or object holding only
// scalars (or nothing), and so on. Walks without recursion.
std::size_t nesting(const nlohmann::json& value);

// ---- page call bodies ----

// The largest body a page call may carry: far above the largest legitimate call (the paths
// of a selection of 200,000 files take about 20 MB).
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{64} << 20;

// A decoded body: a JSON value, or the raw bytes of a call sent as application/octet-stream.
using Body = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Why a body is refused: the HTTP status for the window (413 too large, 400 otherwise) and the
// text both the window and forklume-invoke answer, "Refused: the call's body ...".
struct BodyRefusal {
    int status;
    std::string text;
};

// The refusal of a body larger than MAX_BODY_BYTES (a reader may stop reading at that point).
BodyRefusal body_too_large();

// Decodes a page call's body. raw keeps the bytes as they are; otherwise an empty body is an
// empty object and anything else must be one JSON text that is UTF-8 and nested at most
// MAX_NESTING deep. Every body is at most MAX_BODY_BYTES long.
std::expected<Body, BodyRefusal> decode_body(std::vector<std::uint8_t> bytes, bool raw);

// ---- descriptions of a value that does not fit ----

// What the value is: "null", "boolean `true`", "integer `5`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const nlohmann::json& value);
// "invalid type: " + unexpected(value) + ", expected " + expected
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: " + unexpected(value) + ", expected " + expected
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
// "invalid length N, expected " + expected
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `name`"
std::string missing_field(std::string_view name);

// Readers of one field: a whole number without fraction or exponent in range, or a string.
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value);  // expected "u64"
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& value);  // expected "u32"
std::expected<std::string, std::string> read_string(const nlohmann::json& value);  // expected "a string"

// One field of a record: its JSON key and how to take its value (answering the misfit's
// description on failure).
struct Field {
    std::string_view key;
    std::function<std::expected<void, std::string>(const nlohmann::json&)> take;
};

// A Field::take that stores what read(value) answers into target.
template <class T, class Read>
auto take_into(T& target, Read read) {
    return [&target, read](const nlohmann::json& value) -> std::expected<void, std::string> {
        auto r = read(value);
        if (!r) return std::unexpected(std::move(r.error()));
        target = std::move(*r);
        return {};
    };
}

// Reads a record with the given fields (in declaration order) from an object, whose members
// are taken in key order as they come (unknown keys skipped, a missing field named after all
// members were seen), or from an array of exactly one element per field. Anything else:
// "invalid type: ..., expected struct " + name.
std::expected<void, std::string> read_record(const nlohmann::json& value, std::string_view name,
                                             std::initializer_list<Field> fields);

}  // namespace forklume_lib::platform::json
