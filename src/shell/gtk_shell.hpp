// The GTK shell's entry for callers that build the ShellContext themselves (tests and
// the shell probe); run_gtk_shell() in lib/shell.hpp builds it from the packaged configuration.
#pragma once

#include "lib/shell.hpp"
#include "shell/context.hpp"

namespace forklume_lib::shell {

// Opens the windows, runs the start-up hook, serves the page and runs the event loop
// until the last window closes; then writes the store files once more and exits 0.
[[noreturn]] void run_shell(ShellAssembly assembly, ShellContext context);

// The shell's exit processing: every store file opened during the run written once more.
void save_stores_at_exit();

}  // namespace forklume_lib::shell
