/*
 * Gives the shell one call that saves the key-value stores at exit.
 */
#include "shell/gtk_shell.hpp"

#include "platform/kvstore/kvstore.hpp"

namespace forklume_lib::shell {

void save_stores_at_exit() { platform::kvstore::save_all_at_exit(); }

}  // namespace forklume_lib::shell
