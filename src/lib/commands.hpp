// The command surface: the page's eleven commands, matched by name and run as tasks.
#pragma once

#include "app/shell.hpp"

namespace forklume_lib {

// The invoke handler. Answers true when it took the call over (the reply follows later),
// false when the name is not one of the eleven commands (the shell then refuses the call
// with "Command " + name + " not found").
bool dispatch_command(Invoke call);

}  // namespace forklume_lib
