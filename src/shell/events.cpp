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
    std::map<WebKitWebView*, std::vector<std::int64_t>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, name] : listeners_) {
            if (name == event) targets[key.first].push_back(key.second);
        }
    }
    for (auto& [view, handlers] : targets) {
        auto script = page_script(event, handlers, payload);
        run_on_main([this, view, script = std::move(script)] {
            {
                // The view may have gone (or changed page) since the event was sent.
                std::lock_guard lock(mutex_);
                const auto it = listeners_.lower_bound(Key{view, INT64_MIN});
                if (it == listeners_.end() || it->first.first != view) return;
            }
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }
    return {};
}

void EventHub::call(PluginCall call) {
    const auto* event = string_arg(call.args, "event");
    if (call.command == "listen") {
        const auto handler = call.args.is_object() ? call.args.find("handler") : call.args.end();
        if (!event || handler == call.args.end() || !handler->is_number_integer())
            return call.reject("listen needs an event name and a handler number");
        std::lock_guard lock(mutex_);
        listeners_[Key{call.view, handler->get<std::int64_t>()}] = *event;
        return call.resolve(handler->get<std::int64_t>());
    }
    if (call.command == "unlisten") {
        const auto id = call.args.is_object() ? call.args.find("eventId") : call.args.end();
        if (id == call.args.end() || !id->is_number_integer()) return call.reject("unlisten needs an eventId number");
        std::lock_guard lock(mutex_);
        listeners_.erase(Key{call.view, id->get<std::int64_t>()});
        return call.resolve(nullptr);
    }
    if (call.command == "emit" || call.command == "emit_to") {
        if (!event) return call.reject(call.command + " needs an event name");
        const auto payload = call.args.value("payload", nlohmann::json());
        (void)emit(*event, nlohmann::ordered_json(payload));
        return call.resolve(nullptr);
    }
    call.reject("event." + call.command + " is not a command of the event plug-in");
}

void EventHub::forget_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [view](const auto& entry) { return entry.first.first == view; });
}

}  // namespace forklume_lib::shell
