// The clipboard's GTK implementation, for a program that links GTK anyway (the GTK
// shell): hand it to use_backend() so that the module is never loaded.
#pragma once

#include "platform/clipboard/clipboard.hpp"

namespace forklume_lib::platform::clipboard {

const Backend& gtk_backend();

}  // namespace forklume_lib::platform::clipboard
