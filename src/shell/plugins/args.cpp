// The type-checked readers of a plug-in call's arguments (see PluginCall in plugin.hpp).
#include "platform/json/json.hpp"
#include "shell/plugin.hpp"

#include <fmt/format.h>

#include <limits>

namespace forklume_lib::shell {

namespace json = platform::json;

namespace {

// The member under key, or null when the arguments hold none (or are no object).
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    // A payload that is no object (an array, a string, null) reads as if every key were absent, so
    // the required readers reject with the missing-key text and the optional ones answer their
    // fallback.
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

// For key "rid" on the store's get call with detail "x", this gives "invalid args `rid` for
// command `plugin:store|get`: x".
std::string PluginCall::invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, full_name(), detail);
}

std::expected<const nlohmann::json*, std::string> PluginCall::value(std::string_view key) const {
    if (const auto* v = member(args, key)) return v;
    // The detail names the call again, so a missing path on the store's load reads "invalid args
    // `path` for command `plugin:store|load`: command plugin:store|load missing required key
    // path".
    return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", full_name(), key)));
}

std::expected<std::string, std::string> PluginCall::string(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    // A member that is present but null is a misfit here, not a missing key: only the optional
    // readers treat null like absence.
    if (!(*v)->is_string()) return std::unexpected(invalid(key, json::invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> PluginCall::optional_string(std::string_view key) const {
    const auto* v = member(args, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(invalid(key, json::invalid_type(*v, "a string")));
    return v->get<std::string>();
}

std::expected<bool, std::string> PluginCall::flag(std::string_view key, bool fallback) const {
    const auto* v = member(args, key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_boolean()) return std::unexpected(invalid(key, json::invalid_type(*v, "a boolean")));
    return v->get<bool>();
}

std::expected<std::int64_t, std::string> PluginCall::integer(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    const auto& n = **v;
    // The unsigned case comes first because is_number_integer also holds for unsigned values, and
    // reading one above the i64 maximum as signed would not keep its value; 9223372036854775807
    // passes, 9223372036854775808 is refused.
    if (n.is_number_unsigned()) {
        if (n.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid(key, json::invalid_value(n, "i64")));
        return static_cast<std::int64_t>(n.get<std::uint64_t>());
    }
    if (n.is_number_integer()) return n.get<std::int64_t>();
    // A float such as 1.0 or 2.5 is no integer and is refused as a type misfit, not converted.
    return std::unexpected(invalid(key, json::invalid_type(n, "i64")));
}

std::expected<std::int32_t, std::string> PluginCall::optional_i32(std::string_view key, std::int32_t fallback) const {
    const auto* v = member(args, key);
    if (!v || v->is_null()) return fallback;
    // Floats are refused here as a type misfit; integers of either sign go on to the range check.
    if (!v->is_number_integer()) return std::unexpected(invalid(key, json::invalid_type(*v, "i32")));
    using limits = std::numeric_limits<std::int32_t>;
    // Unsigned values are compared as unsigned and signed ones as signed, so 2147483648 and
    // -2147483649 are both refused, while 2147483647 and -2147483648 pass.
    const bool fits = v->is_number_unsigned()
                          ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(limits::max())
                          : v->get<std::int64_t>() >= limits::min() && v->get<std::int64_t>() <= limits::max();
    if (!fits) return std::unexpected(invalid(key, json::invalid_value(*v, "i32")));
    return static_cast<std::int32_t>(v->get<std::int64_t>());
}

std::expected<std::uint32_t, std::string> PluginCall::u32(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    // read_u32's error text becomes the detail after the usual prefix.
    auto n = json::read_u32(**v);
    if (!n) return std::unexpected(invalid(key, n.error()));
    return *n;
}

}  // namespace forklume_lib::shell
