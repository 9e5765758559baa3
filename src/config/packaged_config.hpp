// The packaged configuration built into the executable: identity, the main window,
// the content security policy, the permission set and the updater settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace forklume_lib::config {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Forklume";
    int width = 1200;
    int height = 800;
    std::string url = "index.html";
};

struct PackagedConfig {
    std::string product_name = "Forklume";
    std::string version = "0.1.8";
    std::string identifier = "com.forklume.app";
    std::vector<WindowConfig> windows{WindowConfig{}};
    // Filled in with the content security policy, permissions, updater settings and the asset table.
};

// Builds the packaged application context (run once, on its own thread, during start-up).
PackagedConfig build_app_context();

}  // namespace forklume_lib::config
