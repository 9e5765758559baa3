// The build's update key, alone in its object file (see packaged_config.hpp).
#include "config/build_settings.hpp"
#include "config/packaged_config.hpp"

namespace forklume_lib::config {

std::string packaged_updater_pubkey() { return build_settings::kUpdaterPubkey; }

}  // namespace forklume_lib::config
