// The plug-ins' page scripts, injected into our pages before the page's own scripts.
#pragma once

#include <string_view>

namespace forklume_lib::shell {

// alert(text) shows a native message box without waiting; confirm(text, {title}) asks a
// native yes/no question, under that title when one is given, and answers a promise of the
// answer.
std::string_view dialog_page_script();

// Sends a click on an outside link (primary button, no Meta or Alt, not handled by the
// page, target "_blank" or Ctrl/Shift held, another origin, http/https/mailto/tel) to the
// link opener instead of the page's own navigation.
std::string_view opener_page_script();

}  // namespace forklume_lib::shell
