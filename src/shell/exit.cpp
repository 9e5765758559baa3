#include "shell/gtk_shell.hpp"

namespace forklume_lib::shell {

void save_stores_at_exit() {}

}  // namespace forklume_lib::shell
