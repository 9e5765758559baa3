// The command surface: the page's eleven commands, matched by name and run as tasks.
#pragma once

#include "lib/app.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

// The invoke handler. Answers true when it took the call over (the reply follows later),
// false when the name is not one of the eleven commands (the shell then refuses the call
// with "Command " + name + " not found").
bool dispatch_command(Invoke call);

// The eleven command names, in the order of the command table.
const std::vector<std::string_view>& command_names();

}  // namespace forklume_lib
