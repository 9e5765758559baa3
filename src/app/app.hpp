// The application handle that the shell gives to commands and background tasks: the
// registry of shared state by type and the event sink towards the page; and the calling
// window, through which the watcher emits its events. The GTK shell and the headless
// shell both build one. Below the services: this module depends on nothing of ours.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace forklume_lib {

// Delivers a named event with a JSON payload to every listener of the page. The payload
// keeps the key order its writer chose (a FileChangeEvent writes path, then kind).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Shared state, one value per type, kept for the life of the process.
class StateRegistry {
public:
    // Stores value unless a value of this type is registered already; answers whether it was stored.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    // The registered value, or null when the type was never registered.
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct AppCore {
    StateRegistry states;
    std::shared_ptr<EventSink> events;  // may be null: events are then dropped
};

// Cheap to copy and safe to move to other threads.
class AppHandle {
public:
    AppHandle() : core_(std::make_shared<AppCore>()) {}
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    StateRegistry& states() const { return core_->states; }
    template <class T>
    bool manage(std::shared_ptr<T> value) const { return core_->states.manage<T>(std::move(value)); }
    template <class T>
    std::shared_ptr<T> try_state() const { return core_->states.try_state<T>(); }

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const {
        if (!core_->events) return {};
        return core_->events->emit(event, payload);
    }
    void set_event_sink(std::shared_ptr<EventSink> sink) const { core_->events = std::move(sink); }

private:
    std::shared_ptr<AppCore> core_;
};

// The window a command was called from; it can emit events to the page and be copied to other threads.
class Window {
public:
    Window() = default;
    Window(std::string label, AppHandle app) : label_(std::move(label)), app_(std::move(app)) {}
    const std::string& label() const { return label_; }
    const AppHandle& app() const { return app_; }
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) const {
        return app_.emit(event, payload);
    }

private:
    std::string label_ = "main";
    AppHandle app_;
};

}  // namespace forklume_lib
