// The key-value store plug-in: the page's "plugin:store|..." calls on the process's registry
// of store files. A store is named by its file name in the per-user data folder and known to
// the page by its resource id, the number that "load" answers.
#include "platform/json/json.hpp"
#include "platform/kvstore/kvstore.hpp"
#include "shell/plugin.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>

namespace forklume_lib::shell {

namespace {

namespace kv = platform::kvstore;

class StorePlugin final : public Plugin {
public:
    std::string_view name() const override { return "store"; }

    void call(PluginCall call) override {
        const auto& c = call.command;
        if (c == "load" || c == "get_store") return open(call, c == "load");
        const auto store = resolve(call);
        if (!store) return;
        if (c == "get" || c == "set" || c == "has" || c == "delete") {
            const auto key = call.string("key");
            if (!key) return call.reject(key.error());
            if (c == "get") {
                auto value = store->get(*key);
                return call.resolve(nlohmann::json::array({value ? *value : nlohmann::json(), value.has_value()}));
            }
            if (c == "has") return call.resolve(store->has(*key));
            if (c == "delete") return call.resolve(store->remove(*key));
            return set(call, *store, *key);
        }
        if (c == "clear" || c == "reset") {
            store->clear();
            return call.resolve(nullptr);
        }
        if (c == "length") return call.resolve(store->length());
        if (c == "keys" || c == "values" || c == "entries") {
            const auto all = store->snapshot();
            auto list = nlohmann::json::array();
            for (const auto& [k, v] : all.items()) {
                if (c == "keys") list.push_back(k);
                else if (c == "values") list.push_back(v);
                else list.push_back(nlohmann::json::array({k, v}));
            }
            return call.resolve(std::move(list));
        }
        if (c == "save" || c == "reload") {
            auto done = c == "save" ? store->save() : store->reload();
            return done ? call.resolve(nullptr) : call.reject(done.error().diagnostic());
        }
        call.reject("store." + c + " is not a command of the key-value store");
    }

private:
    // set: a value absent from the payload is stored as null. The store file must stay
    // readable: a value nested so deeply that the file would exceed the reader's nesting
    // bound is refused.
    static void set(const PluginCall& call, kv::Store& store, const std::string& key) {
        const auto member = call.args.find("value");
        const bool given = member != call.args.end();
        // Measured before anything copies the value (a copy recurses).
        if (given && platform::json::nesting(*member) >= platform::json::MAX_NESTING)
            return call.reject(call.invalid(
                "value", fmt::format("nested deeper than {} levels, which a store file cannot hold",
                                     platform::json::MAX_NESTING - 1)));
        store.set(key, given ? *member : nlohmann::json());
        call.resolve(nullptr);
    }

    // load: opens the file (or answers the registered store); get_store: only a registered one.
    void open(const PluginCall& call, bool load) {
        const auto path = call.string("path");
        if (!path) return call.reject(path.error());
        if (!load) {
            // Only a store that the page has loaded already; nothing is opened here.
            const auto known = loaded_.find(*path);
            return known != loaded_.end() ? call.resolve(known->second) : call.resolve(nullptr);
        }
        auto store = kv::open_store(*path);
        if (!store) return call.reject(store.error().plain());
        loaded_[*path] = (*store)->id();
        call.resolve((*store)->id());
    }

    std::map<std::string, kv::StoreId, std::less<>> loaded_;  // file name -> id, main thread only

    // The store named by the call's rid, or null after rejecting the call.
    static std::shared_ptr<kv::Store> resolve(const PluginCall& call) {
        const auto rid = call.u32("rid");
        if (!rid) {
            call.reject(rid.error());
            return nullptr;
        }
        auto store = kv::find_store(*rid);
        if (!store) call.reject("resource id " + std::to_string(*rid) + " is invalid");
        return store;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(ShellServices&) { return std::make_unique<StorePlugin>(); }

}  // namespace forklume_lib::shell
