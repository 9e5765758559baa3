// The entry of the loadable module forklume-clipboard.so: the GTK implementation.
#include "platform/clipboard/clipboard_gtk.hpp"

extern "C" __attribute__((visibility("default"))) const forklume_lib::platform::clipboard::Backend*
forklume_clipboard_backend() {
    return &forklume_lib::platform::clipboard::gtk_backend();
}
