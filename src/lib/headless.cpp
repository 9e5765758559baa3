/*
 * Carries out the headless shell. Page calls go through the same Invoke record and invoke handler
 * that a real shell uses, and replies come back as compact JSON text. Events reach an optional
 * listener one at a time under a mutex. call wraps invoke in a promise to wait for the reply on
 * the calling thread.
 */
#include "lib/headless.hpp"

#include "lib/lib.hpp"

#include <future>

namespace forklume_lib {

std::expected<void, std::string> ListenerEventSink::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Without a listener an event is dropped and the emit still succeeds.
    if (!listener_) return {};
    const Event e{std::string(event), payload};
    // The lock serialises listener calls when several threads emit at once.
    std::lock_guard lock(mutex_);
    listener_(e);
    return {};
}

HeadlessShell::HeadlessShell(ShellAssembly assembly, std::function<void(const ListenerEventSink::Event&)> listener)
    : app_(std::move(assembly.app)),
      setup_(std::move(assembly.setup)),
      invoke_handler_(std::move(assembly.invoke_handler)) {
    app_.set_event_sink(std::make_shared<ListenerEventSink>(std::move(listener)));
}

HeadlessShell::~HeadlessShell() { stop_cache_autosave(app_); }

std::expected<void, std::string> HeadlessShell::start() {
    if (!setup_) return {};
    if (auto r = setup_(app_); !r) return std::unexpected("Failed to setup app: " + r.error());
    return {};
}

void HeadlessShell::invoke(std::string command, InvokeBody body, std::function<void(Reply)> on_reply) {
    auto reply = [on_reply](bool resolved, nlohmann::ordered_json value) {
        // Dumped the same way as run_invoke does: compact, with invalid UTF-8 replaced.
        on_reply(Reply{resolved, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
    };
    auto reply_text = [on_reply](bool resolved, std::string json) { on_reply(Reply{resolved, std::move(json)}); };
    // Copied before command is moved into the Invoke, so the not-found text can still name it.
    const std::string name = command;
    Invoke call{std::move(command), std::move(body), Window("main", app_), app_, reply, reply_text};
    if (!invoke_handler_ || !invoke_handler_(std::move(call))) reply(false, "Command " + name + " not found");
}

Reply HeadlessShell::call(std::string command, InvokeBody body) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto once = std::make_shared<std::once_flag>();
    auto future = promise->get_future();
    invoke(std::move(command), std::move(body), [promise, once](Reply r) {
        // call_once keeps a second reply from setting the promise twice, which would throw; any
        // extra reply is dropped.
        std::call_once(*once, [&] { promise->set_value(std::move(r)); });
    });
    // Blocks until the first reply; a handler that takes a call and never replies leaves this
    // waiting forever.
    return future.get();
}

}  // namespace forklume_lib
