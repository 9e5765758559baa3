// The seam between start-up and a web-view shell. run() assembles a ShellAssembly and
// hands it to the GTK shell (src/shell) or, in forklume-invoke and tests, to the headless one.
#pragma once

#include "config/packaged_config.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace forklume_lib {

struct ShellAssembly {
    std::vector<std::string> plugins;  // in registration order: "opener", "process", "updater", "dialog", "fs", "store"
    AppHandle app;                     // its registry already holds what was registered during assembly
    // Start-up hook: called once on the main thread after the windows exist.
    std::function<std::expected<void, std::string>(const AppHandle&)> setup;
    // Invoke handler: called on the main thread for every page call without a plug-in prefix.
    std::function<bool(Invoke)> invoke_handler;
};

// The GTK shell: builds the window of the packaged configuration, runs the start-up hook,
// serves the page and its calls, and runs the event loop until the last window closes.
// Does not return: the process exits with the shell's exit status.
[[noreturn]] void run_gtk_shell(ShellAssembly assembly, const config::PackagedConfig& context);

}  // namespace forklume_lib
