// The seam between the core and a web-view shell: one page call as the shell delivers it
// (Invoke), and what the core hands a shell to run (ShellAssembly). The GTK shell
// (src/shell) and the headless shell (lib/headless.hpp) both take an assembly; src/main.cpp
// wires the core's assembly to the GTK shell.
#pragma once

#include "app/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace forklume_lib {

// A call's arguments: a JSON value (normally an object), or raw bytes.
using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// One page call as the shell delivers it.
struct Invoke {
    std::string command;
    InvokeBody body;
    Window window;  // the calling window
    AppHandle app;
    // Sends the call's one reply: resolved with a JSON value, or rejected with a JSON value.
    // Called exactly once, from whichever thread finishes the call. The value keeps its
    // object keys in the order the command wrote them (a tree node, the settings record).
    std::function<void(bool resolved, nlohmann::ordered_json value)> reply;
    // Optional: when set, the one reply goes here instead of reply, as the compact JSON text
    // of the same value; a shell that sends text to the page saves a JSON value this way
    // (a large tree is written straight to text).
    std::function<void(bool resolved, std::string json_text)> reply_text = {};
};

struct ShellAssembly {
    std::vector<std::string> plugins;  // in registration order: "opener", "process", "updater", "dialog", "fs", "store"
    AppHandle app;                     // its registry already holds what was registered during assembly
    // Start-up hook: called once on the main thread after the windows exist.
    std::function<std::expected<void, std::string>(const AppHandle&)> setup;
    // Invoke handler: called on the main thread for every page call without a plug-in prefix.
    std::function<bool(Invoke)> invoke_handler;
};

}  // namespace forklume_lib
