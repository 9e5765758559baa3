// The system clipboard for plain text: owns the CLIPBOARD selection of the desktop
// (never the primary selection) through GTK 3, and serves it to other programs from
// the one thread that runs GTK.
//
// GTK itself is loaded only when the clipboard is first used: a program that links GTK
// anyway (the GTK shell) hands in its linked-in implementation with use_backend(); any
// other (forklume-invoke, tests) loads the module forklume-clipboard.so, built beside it,
// so that it starts without loading GTK and its libraries.
//
// In the program the GTK shell calls attach_to_main_loop() on its main thread, and the
// selection is served by that thread's main loop. Without an attached shell the first
// open() starts a GTK thread of the clipboard's own, which serves the selection for the
// rest of the process.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace forklume_lib::platform::clipboard {

// The GTK side: linked in (gtk_backend() in clipboard_gtk.hpp) or taken from the module.
struct Backend {
    std::expected<void, std::string> (*open)();
    std::expected<void, std::string> (*set_text)(std::string text);
    bool (*serve_until_taken)(std::chrono::milliseconds max);
    void (*attach_to_main_loop)();
};

// Puts a linked-in implementation in place of the module; call it before any other
// function of this header.
void use_backend(const Backend& backend);

// Tells the clipboard that GTK is initialised and runs on the calling thread's (the
// process's default) main context. Call it once, on that thread, before its loop runs.
void attach_to_main_loop();

// One handle on the clipboard. Cheap; open one per use.
class Clipboard {
public:
    // Fails when no display can be opened (or GTK cannot start); the text says why.
    static std::expected<Clipboard, std::string> open();

    // Places text on the CLIPBOARD selection as plain UTF-8 text, byte for byte, and
    // returns as soon as this process owns the selection; the text stays available to
    // other programs until one of them takes the selection or the process ends.
    // Callable from any thread; fails when the selection cannot be owned.
    std::expected<void, std::string> set_text(std::string text);

private:
    Clipboard() = default;
};

// Blocks until another program has taken the CLIPBOARD selection from this process
// (or this process owns no text), or until max has passed. True when it was taken.
bool serve_until_taken(std::chrono::milliseconds max);

}  // namespace forklume_lib::platform::clipboard
