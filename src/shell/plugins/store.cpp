// The key-value store plug-in: the page's "plugin:store|..." calls on the process's
// registry of store files.
#include "shell/plugin.hpp"

namespace forklume_lib::shell {

namespace {

class StorePlugin final : public Plugin {
public:
    std::string_view name() const override { return "store"; }
    void call(PluginCall call) override { call.reject("store." + call.command + " is not available yet"); }
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(ShellServices&) { return std::make_unique<StorePlugin>(); }

}  // namespace forklume_lib::shell
