// forklume-shell-probe: the GTK shell around a small page of its own and a handler that
// answers "echo" (from another thread) and "emit" (an event to the page's listeners).
// With --packaged it serves the program's own packaged configuration (the built page, its
// policy and permission set) instead; otherwise its own page, granting every plug-in
// command but the resource-closing one. Either way the shell can be tried and driven by
// WebDriver without the rest of the core.
#include "shell/gtk_shell.hpp"

#include "config/packaged_config.hpp"
#include "platform/log/log.hpp"

#include <cstdio>
#include <set>
#include <string>
#include <thread>

using namespace forklume_lib;

namespace {

constexpr std::string_view INDEX = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>probe</title>
<script type="module" crossorigin src="/probe.js"></script></head>
<body><div id="root">probe</div></body></html>
)";

constexpr std::string_view SCRIPT = R"(
const call = (command, args = {}) => fetch('/ipc/' + encodeURIComponent(command), {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args)})
  .then(async (r) => { const t = await r.text(); const v = t ? JSON.parse(t) : null; if (r.ok) return v; throw v; });
window.probeCall = call;
call('echo', {hello: 'page'}).then((v) => {
  document.getElementById('root').textContent = 'echo: ' + JSON.stringify(v);
});
)";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

shell::ShellContext probe_context() {
    shell::ShellContext context;
    context.version = "0.1.8";
    context.windows = {config::WindowConfig{}};
    context.asset = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        if (path == "/index.html") return bytes_of(INDEX);
        if (path == "/probe.js") return bytes_of(SCRIPT);
        return std::nullopt;
    };
    context.page_policy = [](std::string_view) {
        return std::string("default-src 'self' forklume:; script-src 'self'; connect-src 'self'; object-src 'none';");
    };
    static const std::set<std::string, std::less<>> denied = {"resources"};
    context.allows = [](std::string_view plugin, std::string_view) { return !denied.contains(plugin); };
    return context;
}

int main(int argc, char** argv) {
    platform::log::install();
    const bool packaged = argc > 1 && std::string_view(argv[1]) == "--packaged";
    auto context = packaged ? shell::context_from(config::build_app_context()) : probe_context();

    ShellAssembly assembly;
    assembly.plugins = {"opener", "process", "updater", "dialog", "fs", "store"};
    assembly.invoke_handler = [](Invoke call) {
        if (call.command == "echo") {
            std::thread([call = std::move(call)] {
                call.reply(true, std::get<nlohmann::json>(call.body));
            }).detach();
            return true;
        }
        if (call.command == "emit") {
            auto sent = call.app.emit("files-changed-event", std::get<nlohmann::json>(call.body));
            call.reply(sent.has_value(), nullptr);
            return true;
        }
        return false;
    };
    const auto error = shell::run_shell(std::move(assembly), std::move(context));
    std::fprintf(stderr, "forklume-shell-probe: %s\n", error.c_str());
    return 101;
}
