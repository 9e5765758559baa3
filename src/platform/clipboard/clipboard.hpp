// The system clipboard for plain text: owns the CLIPBOARD selection of the desktop
// (never the primary selection) through GTK 3, and serves it to other programs from
// the one thread that runs GTK.
//
// In the program the GTK shell calls attach_to_main_loop() on its main thread, and
// the selection is served by that thread's main loop. Without an attached shell
// (forklume-invoke, tests) the first open() starts a GTK thread of this module's own,
// which serves the selection for the rest of the process.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace forklume_lib::platform::clipboard {

// Tells the module that GTK is initialised and runs on the calling thread's (the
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
