#include "lib/args.hpp"

#include "platform/util/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace forklume_lib::args {

std::string float_text(double value) {
    // Shortest round-trip digits in scientific form, then laid out without an exponent.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string unexpected(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case T::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case T::string: return "string " + platform::util::quoted(v.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "unit value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string prefix(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

std::expected<const nlohmann::json*, std::string> Payload::value(std::string_view key) const {
    const auto* json = std::get_if<nlohmann::json>(&body_);
    if (!json)
        return std::unexpected(prefix(command_, key) +
                               fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key));
    if (json->is_object()) {
        const auto it = json->find(key);
        if (it != json->end()) return &*it;
    }
    return std::unexpected(prefix(command_, key) + fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, std::string> Payload::string(std::string_view key) const {
    return read(key, [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    });
}

std::expected<bool, std::string> Payload::boolean(std::string_view key) const {
    return read(key, [](const nlohmann::json& v) -> std::expected<bool, std::string> {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    });
}

std::expected<std::vector<std::string>, std::string> Payload::strings(std::string_view key) const {
    return read(key, [](const nlohmann::json& v) -> std::expected<std::vector<std::string>, std::string> {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return out;
    });
}

}  // namespace forklume_lib::args
