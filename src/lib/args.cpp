/*
 * Reads named parameters out of one call's payload, and every failure yields a message that starts
 * with the invalid-args prefix. value finds the key and writes its own prefixed errors. string,
 * boolean and strings each hand a type check to read, which adds the prefix to the checker's bare
 * description. So each error has the prefix exactly once, whichever step fails.
 */
#include "lib/args.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>


namespace forklume_lib::args {

std::string prefix(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

std::expected<const nlohmann::json*, std::string> Payload::value(std::string_view key) const {
    // A bytes payload has no keys, so any keyed lookup fails with this text and never with the
    // missing-key one.
    const auto* json = std::get_if<nlohmann::json>(&body_);
    if (!json)
        return std::unexpected(prefix(command_, key) +
                               fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key));
    // A JSON body that is not an object (an array, a string, null) falls through to the
    // missing-key error, just like an absent key.
    if (json->is_object()) {
        const auto it = json->find(key);
        // The pointer points into body_, so it is usable only while the InvokeBody that the
        // Payload refers to is alive.
        if (it != json->end()) return &*it;
    }
    return std::unexpected(prefix(command_, key) + fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::string, std::string> Payload::string(std::string_view key) const {
    return read(key, [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
        if (!v.is_string()) return std::unexpected(platform::json::invalid_type(v, "a string"));
        return v.get<std::string>();
    });
}

std::expected<bool, std::string> Payload::boolean(std::string_view key) const {
    return read(key, [](const nlohmann::json& v) -> std::expected<bool, std::string> {
        if (!v.is_boolean()) return std::unexpected(platform::json::invalid_type(v, "a boolean"));
        return v.get<bool>();
    });
}

std::expected<std::vector<std::string>, std::string> Payload::strings(std::string_view key) const {
    return read(key, [](const nlohmann::json& v) -> std::expected<std::vector<std::string>, std::string> {
        if (!v.is_array()) return std::unexpected(platform::json::invalid_type(v, "a sequence"));
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            // One non-string element rejects the whole list and no partial vector comes back; for
            // example ["a", 1] fails on 1 with "expected a string".
            if (!e.is_string()) return std::unexpected(platform::json::invalid_type(e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return out;
    });
}

}  // namespace forklume_lib::args
