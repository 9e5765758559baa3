// The headless shell: what the GTK shell offers the core (state registry, application
// handle, task runtime, event sink, page calls and their one reply), without a window.
// forklume-invoke and the tests drive the real start-up hook and dispatch_command with it.
#pragma once

#include "app/app.hpp"
#include "lib/commands.hpp"
#include "app/shell.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace forklume_lib {

// Hands every emitted event to an optional listener, one event at a time.
class ListenerEventSink : public EventSink {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    explicit ListenerEventSink(std::function<void(const Event&)> listener = {}) : listener_(std::move(listener)) {}

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;

private:
    std::function<void(const Event&)> listener_;
    std::mutex mutex_;
};

// One reply as the page receives it: resolved or rejected, with compact JSON text.
struct Reply {
    bool resolved = false;
    std::string json;
};

class HeadlessShell {
public:
    // Takes the assembly's registry, hook and handler (a headless shell has no plug-ins);
    // emitted events go to listener.
    explicit HeadlessShell(ShellAssembly assembly,
                           std::function<void(const ListenerEventSink::Event&)> listener = {});
    // Stops the background save that the hook started.
    ~HeadlessShell();
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // Runs the start-up hook on the calling thread; its error is "Failed to setup app: " + error.
    std::expected<void, std::string> start();

    // Delivers a page call as the shell does: to the invoke handler, or refused with
    // "Command NAME not found". on_reply receives every reply the call gets (one, normally).
    void invoke(std::string command, InvokeBody body, std::function<void(Reply)> on_reply);
    // Delivers a call and waits for its reply.
    Reply call(std::string command, InvokeBody body);

    const AppHandle& app() const { return app_; }

private:
    AppHandle app_;
    std::function<std::expected<void, std::string>(const AppHandle&)> setup_;
    std::function<bool(Invoke)> invoke_handler_;
};

}  // namespace forklume_lib
