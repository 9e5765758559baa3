#include "domain/application_settings.hpp"

#include "platform/json/json.hpp"
#include "platform/util/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace forklume_lib::domain::application_settings {

namespace {

namespace fj = platform::json;

constexpr std::string_view RECORD = "struct ApplicationSettings";
constexpr std::string_view RECORD_ARRAY = "struct ApplicationSettings with 3 elements";

}  // namespace

nlohmann::ordered_json to_reply_json(const ApplicationSettings& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["schemaVersion"] = s.schema_version;
    j["appVersion"] = s.app_version;
    j["treeOption"] = s.tree_option;
    return j;
}

nlohmann::json to_stored_json(const ApplicationSettings& s) {
    nlohmann::json j = nlohmann::json::object();
    j["schemaVersion"] = s.schema_version;
    j["appVersion"] = s.app_version;
    j["treeOption"] = s.tree_option;
    return j;
}

std::expected<ApplicationSettings, std::string> application_settings_from_json(const nlohmann::json& value) {
    ApplicationSettings s;
    if (value.is_object()) {
        bool schema = false, app = false, tree = false;
        // Members in key order, each checked as it comes, like a streaming reader of the record.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "schemaVersion") {
                auto v = fj::read_u32(it.value());
                if (!v) return std::unexpected(v.error());
                s.schema_version = *v;
                schema = true;
            } else if (it.key() == "appVersion") {
                auto v = fj::read_string(it.value());
                if (!v) return std::unexpected(v.error());
                s.app_version = std::move(*v);
                app = true;
            } else if (it.key() == "treeOption") {
                auto v = fj::read_string(it.value());
                if (!v) return std::unexpected(v.error());
                s.tree_option = std::move(*v);
                tree = true;
            }
        }
        if (!schema) return std::unexpected(fj::missing_field("schemaVersion"));
        if (!app) return std::unexpected(fj::missing_field("appVersion"));
        if (!tree) return std::unexpected(fj::missing_field("treeOption"));
        return s;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        if (n < 1) return std::unexpected(fj::invalid_length(0, RECORD_ARRAY));
        auto schema = fj::read_u32(value[0]);
        if (!schema) return std::unexpected(schema.error());
        s.schema_version = *schema;
        if (n < 2) return std::unexpected(fj::invalid_length(1, RECORD_ARRAY));
        auto app = fj::read_string(value[1]);
        if (!app) return std::unexpected(app.error());
        s.app_version = std::move(*app);
        if (n < 3) return std::unexpected(fj::invalid_length(2, RECORD_ARRAY));
        auto tree = fj::read_string(value[2]);
        if (!tree) return std::unexpected(tree.error());
        s.tree_option = std::move(*tree);
        if (n > 3) return std::unexpected(fj::invalid_length(n, "fewer elements in array"));
        return s;
    }
    return std::unexpected(fj::invalid_type(value, RECORD));
}

std::string debug_form(const ApplicationSettings& s) {
    return fmt::format("ApplicationSettings {{ schema_version: {}, app_version: {}, tree_option: {} }}",
                       s.schema_version, platform::util::quoted(s.app_version), platform::util::quoted(s.tree_option));
}

}  // namespace forklume_lib::domain::application_settings
