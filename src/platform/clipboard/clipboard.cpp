/*
 * Routes every clipboard call through one Backend table, cached in an atomic pointer. The table is
 * either handed in by use_backend or fetched on first need from the module's exported entry,
 * loaded with dlopen. open() and attach_to_main_loop() load it. set_text assumes a successful
 * open() came first. serve_until_taken only reads the pointer and never loads the module.
 */
#include "platform/clipboard/clipboard.hpp"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <mutex>

namespace forklume_lib::platform::clipboard {

namespace {

// Null until a backend is handed in or loaded; once set, readers take it without the lock.
std::atomic<const Backend*> chosen{nullptr};
std::mutex loading;

// The backend in use, loading the module on first need; null with the reason when it
// cannot be loaded.
const Backend* backend(std::string* why = nullptr) {
    if (const Backend* b = chosen.load()) return b;
    std::lock_guard lock(loading);
    // Checked again under the lock, so threads racing past the first check open the module only
    // once.
    if (const Backend* b = chosen.load()) return b;
    void* module = ::dlopen(FORKLUME_CLIPBOARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    const auto entry = module ? reinterpret_cast<const Backend* (*)()>(::dlsym(module, "forklume_clipboard_backend"))
                              : nullptr;
    if (!entry) {
        // The reason is filled in only when the caller asked for one, as open() does.
        if (why) *why = std::string("the clipboard module could not be loaded: ") + ::dlerror();
        return nullptr;
    }
    chosen.store(entry());
    return chosen.load();
}

}  // namespace

void use_backend(const Backend& b) { chosen.store(&b); }

void attach_to_main_loop() {
    if (const Backend* b = backend()) b->attach_to_main_loop();
}

std::expected<Clipboard, std::string> Clipboard::open() {
    std::string why;
    const Backend* b = backend(&why);
    if (!b) return std::unexpected(why);
    if (auto ready = b->open(); !ready) return std::unexpected(ready.error());
    return Clipboard{};
}

std::expected<void, std::string> Clipboard::set_text(std::string text) {
    // The GTK side passes the length as a gint, so longer text is refused here before it is
    // queued.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("text too large for the clipboard"));
    // open() loaded the backend.
    return chosen.load()->set_text(std::move(text));
}

bool serve_until_taken(std::chrono::milliseconds max) {
    const Backend* b = chosen.load();
    return b ? b->serve_until_taken(max) : true;  // nothing was ever placed
}

}  // namespace forklume_lib::platform::clipboard
