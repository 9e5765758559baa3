// Must not compile: the services know no window.
#include "shell/gtk_shell.hpp"
