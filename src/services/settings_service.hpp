// settings_service: the settings record kept in the store file "settings.dat" under the key
// "application_settings", and the bodies of the commands get_application_settings and
// update_application_settings. Reading never fails: every problem is logged at error level
// and the defaults are answered; the stored value is never rewritten by a read.
#pragma once

#include "domain/application_settings.hpp"

#include <expected>
#include <string>

namespace forklume_lib::services::settings_service {

using domain::application_settings::ApplicationSettings;

ApplicationSettings load_application_settings_internal();

// Replaces the stored record whole and writes the file at once. Errors:
// "Cannot open settings store: ..." and "Failed to write settings to disk: ..." (after which
// the record is still held by the store in memory, so later loads in this run answer it).
std::expected<void, std::string> save_application_settings_internal(const ApplicationSettings& settings);

// Body of the command get_application_settings: never rejects.
ApplicationSettings get_application_settings();
// Body of the command update_application_settings (the shell has decoded `settings`).
std::expected<void, std::string> update_application_settings(ApplicationSettings settings);

}  // namespace forklume_lib::services::settings_service
