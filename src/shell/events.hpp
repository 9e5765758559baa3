// Events from the core to the page. The page subscribes through "plugin:event|listen"
// with a handler number of its own; emit() delivers an event to every subscription of
// that name by evaluating one script in the subscribing view, which raises the DOM event
// "forklume:event" carrying the event name, the handler numbers and the payload.
// emit() may be called from any thread; the script always runs on the main thread.
#pragma once

#include "app/app.hpp"
#include "shell/plugin.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace forklume_lib::shell {

class EventHub final : public EventSink, public Plugin {
public:
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;

    std::string_view name() const override { return "event"; }
    void call(PluginCall call) override;

    // Drops the subscriptions of a view whose page is replaced (main thread).
    void forget_view(WebKitWebView* view);

    // The script that raises the page event for these handler numbers.
    static std::string page_script(std::string_view event, const std::vector<std::int64_t>& handlers,
                                   const nlohmann::ordered_json& payload);

private:
    using Key = std::pair<WebKitWebView*, std::int64_t>;  // the view and the page's handler number
    std::mutex mutex_;
    std::map<Key, std::string> listeners_;  // subscription -> event name
};

}  // namespace forklume_lib::shell
