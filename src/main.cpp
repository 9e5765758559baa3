// The composition root: the core's start-up (src/lib), handed the GTK shell (src/shell)
// to run in. Nothing else knows both.
#include "lib/lib.hpp"
#include "shell/gtk_shell.hpp"

int main() { forklume_lib::run(forklume_lib::run_gtk_shell); }
