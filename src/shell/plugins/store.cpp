// The key-value store plug-in: the page's "plugin:store|..." calls on the process's registry
// of store files. A store is named by its file name in the per-user data folder and known to
// the page by its resource id, the number that "load" answers.
#include "platform/kvstore/kvstore.hpp"
#include "shell/plugin.hpp"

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
        const auto* key = string_arg(call.args, "key");
        auto need_key = [&] {
            if (!key) call.reject("store." + c + " needs a key");
            return key != nullptr;
        };
        if (c == "get") {
            if (!need_key()) return;
            auto value = store->get(*key);
            return call.resolve(nlohmann::json::array({value ? *value : nlohmann::json(), value.has_value()}));
        }
        if (c == "set") {
            if (!need_key()) return;
            store->set(*key, call.args.value("value", nlohmann::json()));
            return call.resolve(nullptr);
        }
        if (c == "has") return need_key() ? call.resolve(store->has(*key)) : void();
        if (c == "delete") return need_key() ? call.resolve(store->remove(*key)) : void();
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
        if (c == "save") {
            auto saved = store->save();
            return saved ? call.resolve(nullptr) : call.reject(saved.error().diagnostic());
        }
        if (c == "reload") return call.reject("store.reload: a store file is read once per process, when it is first opened");
        call.reject("store." + c + " is not a command of the key-value store");
    }

private:
    // load: opens the file (or answers the registered store); get_store: only a registered one.
    void open(const PluginCall& call, bool load) {
        const auto* path = string_arg(call.args, "path");
        if (!path) return call.reject("store." + call.command + " needs a path");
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
        const auto rid = call.args.is_object() ? call.args.find("rid") : call.args.end();
        if (rid == call.args.end() || !rid->is_number_unsigned()) {
            call.reject("store." + call.command + " needs a resource id (rid)");
            return nullptr;
        }
        auto store = kv::find_store(rid->get<kv::StoreId>());
        if (!store) call.reject("resource id " + std::to_string(rid->get<std::uint64_t>()) + " is invalid");
        return store;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(ShellServices&) { return std::make_unique<StorePlugin>(); }

}  // namespace forklume_lib::shell
