// The GTK shell: builds the windows of the configuration, runs the start-up hook, serves
// the page and its calls, and runs the event loop until the last window closes.
#pragma once

#include "app/shell.hpp"
#include "config/packaged_config.hpp"
#include "shell/context.hpp"

#include <string>

namespace forklume_lib::shell {

// Opens the windows, runs the start-up hook, serves the page and runs the event loop
// until the last window closes; then writes the store files once more and ends the
// process with status 0. Answers only when the shell cannot be started, with the reason:
// the display cannot be opened, the configuration holds no window, or the start-up hook
// failed ("Failed to setup app: " + its error).
std::string run_shell(ShellAssembly assembly, ShellContext context);

// The shell's exit processing: every store file opened during the run written once more.
void save_stores_at_exit();

}  // namespace forklume_lib::shell

namespace forklume_lib {

// run_shell with the context taken from the packaged configuration: the shell runner
// that src/main.cpp hands to run().
std::string run_gtk_shell(ShellAssembly assembly, const config::PackagedConfig& context);

}  // namespace forklume_lib
