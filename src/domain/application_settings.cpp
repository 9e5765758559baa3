/*
 * Converts ApplicationSettings to and from JSON and a debug string. One template writes the three
 * keys for both outputs: ordered_json keeps insertion order for the reply, while plain json sorts
 * the keys for the stored form. Reading goes through the shared record reader, which fills the
 * struct's fields by way of take_into.
 */
#include "domain/application_settings.hpp"

#include "platform/json/json.hpp"
#include "platform/util/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace forklume_lib::domain::application_settings {

namespace {

namespace fj = platform::json;

// J must offer object() and string-keyed assignment; the order of assignment here fixes the
// reply's key order.
template <class J>
J to_json(const ApplicationSettings& s) {
    J j = J::object();
    j["schemaVersion"] = s.schema_version;
    j["appVersion"] = s.app_version;
    j["treeOption"] = s.tree_option;
    return j;
}

}  // namespace

nlohmann::ordered_json to_reply_json(const ApplicationSettings& s) { return to_json<nlohmann::ordered_json>(s); }

nlohmann::json to_stored_json(const ApplicationSettings& s) { return to_json<nlohmann::json>(s); }

std::expected<ApplicationSettings, std::string> application_settings_from_json(const nlohmann::json& value) {
    ApplicationSettings s;
    auto read = fj::read_record(value, "ApplicationSettings",
                                {{"schemaVersion", fj::take_into(s.schema_version, fj::read_u32)},
                                 {"appVersion", fj::take_into(s.app_version, fj::read_string)},
                                 {"treeOption", fj::take_into(s.tree_option, fj::read_string)}});
    // On failure the partly filled struct is dropped and only the reader's message is returned.
    if (!read) return std::unexpected(read.error());
    return s;
}

std::string debug_form(const ApplicationSettings& s) {
    return fmt::format("ApplicationSettings {{ schema_version: {}, app_version: {}, tree_option: {} }}",
                       s.schema_version, platform::util::quoted(s.app_version), platform::util::quoted(s.tree_option));
}

}  // namespace forklume_lib::domain::application_settings
