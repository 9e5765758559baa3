/*
 * Reads and writes the settings record through the key-value store, opening the store file anew on
 * each call and keeping the record as JSON under a single key. Loading returns default settings
 * after logging whichever of three steps failed: opening the store, finding the key, or decoding
 * the JSON. Saving sets the key and then writes the file, and its errors carry the store's
 * message. The two command bodies only forward to these.
 */
#include "services/settings_service.hpp"

#include "platform/kvstore/kvstore.hpp"
#include "platform/log/log.hpp"

namespace forklume_lib::services::settings_service {

namespace {

namespace kv = platform::kvstore;
namespace log = platform::log;
namespace as = domain::application_settings;

constexpr std::string_view TARGET = "forklume_lib::services::settings_service";
constexpr const char* STORE_FILE = "settings.dat";
constexpr const char* SETTINGS_KEY = "application_settings";

}  // namespace

ApplicationSettings load_application_settings_internal() {
    log::info(TARGET, "Loading application settings through the key-value store...");
    auto store = kv::open_store(STORE_FILE);
    if (!store) {
        log::error(TARGET, "Failed to get store instance '{}': {}. Returning default.", STORE_FILE,
                   store.error().plain());
        return {};
    }
    // A missing key is treated the same as a broken store: the defaults are returned, and nothing
    // is written back.
    const auto value = (*store)->get(SETTINGS_KEY);
    if (!value) {
        log::error(TARGET, "No settings under key '{}'. Returning default.", SETTINGS_KEY);
        return {};
    }
    auto settings = as::application_settings_from_json(*value);
    if (!settings) {
        log::error(TARGET, "Failed to deserialize settings: {}. Returning default.", settings.error());
        return {};
    }
    log::info(TARGET, "Successfully loaded settings: {}", as::debug_form(*settings));
    return std::move(*settings);
}

std::expected<void, std::string> save_application_settings_internal(const ApplicationSettings& settings) {
    log::info(TARGET, "Attempting to save application settings: {}", as::debug_form(settings));
    auto store = kv::open_store(STORE_FILE);
    if (!store) return std::unexpected("Cannot open settings store: " + store.error().plain());
    (*store)->set(SETTINGS_KEY, as::to_stored_json(settings));
    if (auto saved = (*store)->save(); !saved)
        return std::unexpected("Failed to write settings to disk: " + saved.error().plain());
    return {};
}

ApplicationSettings get_application_settings() { return load_application_settings_internal(); }

// Takes the settings by value from the shell and passes them on by reference.
std::expected<void, std::string> update_application_settings(ApplicationSettings settings) {
    return save_application_settings_internal(settings);
}

}  // namespace forklume_lib::services::settings_service
