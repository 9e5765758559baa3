// forklume-updater-probe PUBKEY [ARGS...]: a stand-in for the program in the restart test.
// It sets a store value without saving it, checks the release server named by the test
// variables, installs the update over its own executable once its signature (by PUBKEY)
// held, then restarts as the process plug-in does: the store files saved, then the process
// replaced by the installed executable with the same arguments.
#include "platform/kvstore/kvstore.hpp"
#include "platform/updater/updater.hpp"

#include <cstdio>

namespace kv = forklume_lib::platform::kvstore;
namespace up = forklume_lib::platform::updater;

int main(int argc, char** argv) {
    (void)up::executable_path();
    if (argc < 2) return 2;
    auto store = kv::open_store("settings.dat");
    if (!store) return 3;
    (*store)->set("probe", "set before the restart");
    (*store)->stop_autosave();  // only the save before the restart writes it

    const auto settings = up::settings_from({"https://releases.invalid/latest.json"}, argv[1], "0.1.8");
    const auto found = up::check(settings);
    if (!found || !*found) {
        std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().c_str());
        return 4;
    }
    const auto bytes = up::download_verified(settings, **found);
    if (!bytes) {
        std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
        return 5;
    }
    if (auto ok = up::install(*bytes, up::executable_path()); !ok) {
        std::fprintf(stderr, "install: %s\n", ok.error().c_str());
        return 6;
    }
    kv::save_all_at_exit();
    std::fprintf(stderr, "%s\n", up::exec_self().c_str());
    return 7;
}
