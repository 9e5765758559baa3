// application_settings: the user's settings record and its JSON forms — the compact reply
// (keys in declaration order), the stored value (keys sorted), the reader used for the stored
// value and for the `settings` command argument, and the debug form used in log lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace forklume_lib::domain::application_settings {

struct ApplicationSettings {
    std::uint32_t schema_version = 1;    // JSON key schemaVersion
    std::string app_version = "0.1.0";   // JSON key appVersion
    std::string tree_option = "include"; // JSON key treeOption; any text is kept

    bool operator==(const ApplicationSettings&) const = default;
};

// {"schemaVersion":1,"appVersion":"0.1.0","treeOption":"include"} in this key order.
nlohmann::ordered_json to_reply_json(const ApplicationSettings& settings);

// The stored value: the same three keys, sorted (appVersion, schemaVersion, treeOption).
nlohmann::json to_stored_json(const ApplicationSettings& settings);

// Reads an object holding all three keys (others ignored; names match exactly) or an array
// of exactly three elements in declaration order. schemaVersion must be a whole number from
// 0 to 4294967295, the other two strings. The error describes the first misfit, e.g.
// "missing field `treeOption`", "invalid value: integer `-1`, expected u32",
// "invalid length 2, expected struct ApplicationSettings with 3 elements".
std::expected<ApplicationSettings, std::string> application_settings_from_json(const nlohmann::json& value);

// ApplicationSettings { schema_version: 1, app_version: "0.1.0", tree_option: "include" }
std::string debug_form(const ApplicationSettings& settings);

}  // namespace forklume_lib::domain::application_settings
