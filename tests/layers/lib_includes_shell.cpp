// Must not compile: start-up and the commands know no window; src/main.cpp joins them.
#include "shell/gtk_shell.hpp"
