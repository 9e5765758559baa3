/*
 * Keeps the page's event subscriptions and delivers events to them. call() serves the event
 * plug-in's listen, unlisten and emit commands, and listeners_ maps each (view, handler number)
 * pair to an event name under mutex_. emit() groups the matching handler numbers by view under the
 * lock and builds one script per view. It runs each script through run_on_main, where the view is
 * checked again before the script is evaluated. forget_view() drops every subscription of a view,
 * which also turns any queued delivery to that view into a no-op.
 */
#include "shell/events.hpp"

#include "shell/glib_util.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>

namespace forklume_lib::shell {

namespace {

std::string js_value(const nlohmann::ordered_json& value) {
    // ASCII-only JSON is a valid script literal whatever the payload holds.
    return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string EventHub::page_script(std::string_view event, const std::vector<std::int64_t>& handlers,
                                  const nlohmann::ordered_json& payload) {
    const nlohmann::ordered_json detail = {{"event", event}, {"handlers", handlers}, {"payload", payload}};
    return "window.dispatchEvent(new CustomEvent(\"forklume:event\",{detail:" + js_value(detail) + "}));";
}

std::expected<void, std::string> EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // One entry per view, so a view with three matching handlers gets a single script listing all
    // three numbers.
    std::map<WebKitWebView*, std::vector<std::int64_t>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, name] : listeners_) {
            if (name == event) targets[key.first].push_back(key.second);
        }
    }
    for (auto& [view, handlers] : targets) {
        auto script = page_script(event, handlers, payload);
        // The task captures this, so the hub must outlive any task still queued on the main loop.
        run_on_main([this, view, script = std::move(script)] {
            {
                // The view may have gone (or changed page) since the event was sent.
                std::lock_guard lock(mutex_);
                // Keys sort by view first, so lower_bound at INT64_MIN lands on the view's first
                // subscription. If there is none, the view was forgotten and the script is
                // dropped.
                const auto it = listeners_.lower_bound(Key{view, INT64_MIN});
                if (it == listeners_.end() || it->first.first != view) return;
            }
            // Fire and forget: no cancellable, no callback, so script errors go unseen.
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }
    // Always succeeds; views that are gone are skipped silently.
    return {};
}

void EventHub::call(PluginCall call) {
    if (call.command == "listen") {
        const auto event = call.string("event");
        if (!event) return call.reject(event.error());
        const auto handler = call.integer("handler");
        if (!handler) return call.reject(handler.error());
        std::lock_guard lock(mutex_);
        // Listening again with the same handler number on the same view replaces its event name.
        listeners_[Key{call.view, *handler}] = *event;
        return call.resolve(*handler);
    }
    if (call.command == "unlisten") {
        const auto event = call.optional_string("event");
        if (!event) return call.reject(event.error());
        const auto id = call.integer("eventId");
        if (!id) return call.reject(id.error());
        std::lock_guard lock(mutex_);
        // The event argument is checked only for type; removal goes by view and eventId alone, and
        // an unknown id is not an error.
        listeners_.erase(Key{call.view, *id});
        return call.resolve(nullptr);
    }
    // emit_to behaves like emit: it reaches every subscriber of the name in every view.
    if (call.command == "emit" || call.command == "emit_to") {
        const auto event = call.string("event");
        if (!event) return call.reject(event.error());
        // A missing payload is sent as JSON null.
        const auto payload = call.args.find("payload");
        (void)emit(*event, payload != call.args.end() ? nlohmann::ordered_json(*payload) : nlohmann::ordered_json());
        return call.resolve(nullptr);
    }
    // Any other command is rejected with the command's name.
    call.reject("event." + call.command + " is not a command of the event plug-in");
}

void EventHub::forget_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [view](const auto& entry) { return entry.first.first == view; });
}

}  // namespace forklume_lib::shell
