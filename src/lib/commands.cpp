// dispatch_command and the eleven invoke tasks. Each task decodes its parameters in the
// order of the command's declaration (the first failure rejects the call before the body
// runs), runs the body and sends the one reply. An exception that escapes a body is
// reported on standard error and answered with a rejection, so every call gets one reply.
#include "lib/commands.hpp"

#include "lib/api_error.hpp"
#include "lib/args.hpp"
#include "lib/workspace.hpp"
#include "platform/runtime/runtime.hpp"
#include "services/cache_service.hpp"
#include "services/file_service.hpp"
#include "services/settings_service.hpp"
#include "services/token_service.hpp"
#include "services/watcher_service.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <memory>
#include <variant>

namespace forklume_lib {

namespace {

using OJson = nlohmann::ordered_json;
using services::cache_service::CacheState;

// A reply: a JSON value, or JSON text already written.
struct Outcome {
    // True sends the value as a resolution, false as a rejection.
    bool resolved;
    // An OJson is dumped or handed over by run_invoke; a string is JSON text already written (the
    // file trees), sent unchanged to a text-taking shell and parsed back otherwise.
    std::variant<OJson, std::string> value;
};

Outcome resolve(OJson value) { return {true, std::move(value)}; }
Outcome resolve_text(std::string json_text) { return {true, std::move(json_text)}; }
// A plain-text rejection reaches the page as a JSON string, not an object.
Outcome reject(std::string text) { return {false, OJson(std::move(text))}; }
// A structured rejection becomes the {"code","message"} object; only open_workspace uses it.
Outcome reject(const ApiError& error) { return {false, to_json(error)}; }
// Turns a void service result into a null resolution, or into a rejection with its error text.
Outcome reply_null(const std::expected<void, std::string>& r) { return r ? resolve(nullptr) : reject(r.error()); }

// A shared state filled in by the shell, looked up by type.
template <class T>
std::expected<std::shared_ptr<T>, std::string> state(const Invoke& call, std::string_view key) {
    // Fails only when nothing of type T was registered; key just names the parameter in the
    // message, so the watching commands quote "state" where the others quote "watcherState".
    if (auto s = call.app.try_state<T>()) return s;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        call.command));
}

// Binds the decoded value of expr to var, or ends the task with its rejection.
#define FK_DECODE(var, expr)                                   \
    auto var##_decoded = (expr);                               \
    if (!var##_decoded) return reject(std::move(var##_decoded.error())); \
    auto& var = *var##_decoded

Outcome get_file_tree_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    // Decoding runs in declaration order: a call missing both dirPath and withTokens is rejected
    // with the dirPath message alone.
    FK_DECODE(dir_path, p.string("dirPath"));
    FK_DECODE(with_tokens, p.boolean("withTokens"));
    auto tree = get_file_tree(dir_path, with_tokens);
    if (!tree) return reject(std::move(tree.error()));
    return resolve_text(domain::file_tree_node::to_json_text(*tree));
}

Outcome open_workspace_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    const Window& window = call.window;
    FK_DECODE(dir_path, p.string("dirPath"));
    FK_DECODE(watcher_state, state<WatcherState>(call, "watcherState"));
    // open_workspace fails with an ApiError, so the error goes to the ApiError overload of reject
    // and reaches the page as an object, not text.
    auto tree = open_workspace(window, dir_path, *watcher_state);
    if (!tree) return reject(tree.error());
    return resolve_text(domain::file_tree_node::to_json_text(*tree));
}

Outcome close_workspace_invoke(const Invoke& call) {
    FK_DECODE(watcher_state, state<WatcherState>(call, "watcherState"));
    services::watcher_service::close_workspace(*watcher_state);
    return resolve(nullptr);
}

Outcome start_watching_command_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    const Window& window = call.window;
    FK_DECODE(dir_path, p.string("dirPath"));
    FK_DECODE(watcher_state, state<WatcherState>(call, "state"));
    return reply_null(services::watcher_service::start_watching_command(window, dir_path, *watcher_state));
}

Outcome stop_watching_command_invoke(const Invoke& call) {
    FK_DECODE(watcher_state, state<WatcherState>(call, "state"));
    services::watcher_service::stop_watching_command(*watcher_state);
    return resolve(nullptr);
}

Outcome calculate_file_tokens_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    FK_DECODE(file_path, p.string("filePath"));
    FK_DECODE(cache_state, state<CacheState>(call, "cacheState"));
    auto count = services::token_service::calculate_file_tokens(file_path, *cache_state);
    if (!count) return reject(std::move(count.error()));
    // The token count is sent as a JSON number.
    return resolve(*count);
}

Outcome calculate_tokens_for_files_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    FK_DECODE(file_paths, p.strings("filePaths"));
    FK_DECODE(cache_state, state<CacheState>(call, "cacheState"));
    auto counts = services::token_service::calculate_tokens_for_files(file_paths, *cache_state);
    if (!counts) return reject(std::move(counts.error()));
    OJson map = OJson::object();
    // Keys are the paths as the service returns them; if the same path appears twice, map[path]
    // assigns, so the later count wins.
    for (auto& [path, count] : *counts) map[path] = count;
    return resolve(std::move(map));
}

Outcome clear_cache_invoke(const Invoke& call) {
    FK_DECODE(cache_state, state<CacheState>(call, "cacheState"));
    return reply_null(services::cache_service::clear_cache(*cache_state));
}

// Reads no parameters, so whatever payload comes with the call, bytes included, is ignored.
Outcome get_application_settings_invoke(const Invoke&) {
    return resolve(domain::application_settings::to_reply_json(services::settings_service::get_application_settings()));
}

Outcome update_application_settings_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    // The whole settings value goes to the domain decoder; its bare error gets the prefix for key
    // settings.
    FK_DECODE(settings, p.read("settings", domain::application_settings::application_settings_from_json));
    return reply_null(services::settings_service::update_application_settings(std::move(settings)));
}

Outcome copy_files_with_tree_to_clipboard_invoke(const Invoke& call) {
    const args::Payload p(call.command, call.body);
    FK_DECODE(dir_path, p.string("dirPath"));
    FK_DECODE(selected_file_paths, p.strings("selectedFilePaths"));
    // treeOption is read last, so a bad dirPath or selectedFilePaths is reported before it.
    FK_DECODE(tree_option, p.string("treeOption"));
    return reply_null(
        services::file_service::copy_files_with_tree_to_clipboard(dir_path, selected_file_paths, tree_option));
}

#undef FK_DECODE

using InvokeTask = Outcome (*)(const Invoke&);

struct Command {
    std::string_view name;
    InvokeTask task;
};

// Names are compared exactly and the first match wins; a new command needs its task here and the
// array size raised from 11.
constexpr std::array<Command, 11> COMMANDS{{
    {"get_file_tree", get_file_tree_invoke},
    {"open_workspace", open_workspace_invoke},
    {"close_workspace", close_workspace_invoke},
    {"start_watching_command", start_watching_command_invoke},
    {"stop_watching_command", stop_watching_command_invoke},
    {"calculate_file_tokens", calculate_file_tokens_invoke},
    {"calculate_tokens_for_files", calculate_tokens_for_files_invoke},
    {"clear_cache", clear_cache_invoke},
    {"get_application_settings", get_application_settings_invoke},
    {"update_application_settings", update_application_settings_invoke},
    {"copy_files_with_tree_to_clipboard", copy_files_with_tree_to_clipboard_invoke},
}};

// One line per failure, written straight to standard error.
void report_failure(const std::string& command, std::string_view what) {
    const auto line = fmt::format("Error: command {} failed internally: {}\n", command, what);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Runs one task and sends its one reply, also when the body throws.
void run_invoke(Invoke& call, InvokeTask task) {
    // sent records that a reply went out, so an exception thrown after sending (from the reply
    // callback itself) does not lead to a second reply.
    bool sent = false;
    auto send = [&](Outcome o) {
        sent = true;
        // A shell that offers reply_text gets text: an OJson is dumped compactly, with invalid
        // UTF-8 replaced instead of throwing, and pre-written text passes as is.
        if (call.reply_text) {
            auto* json = std::get_if<OJson>(&o.value);
            call.reply_text(o.resolved, json ? json->dump(-1, ' ', false, OJson::error_handler_t::replace)
                                             : std::move(std::get<std::string>(o.value)));
        } else if (auto* text = std::get_if<std::string>(&o.value)) {
            // Without reply_text, pre-written text is parsed so that the value-based reply can
            // carry it.
            call.reply(o.resolved, OJson::parse(*text));
        } else {
            call.reply(o.resolved, std::move(std::get<OJson>(o.value)));
        }
    };
    try {
        send(task(call));
        return;
    } catch (const std::exception& e) {
        report_failure(call.command, e.what());
    } catch (...) {
        report_failure(call.command, "unknown exception");
    }
    if (sent) return;
    try {
        // The fallback rejection names only the command; the exception's text stays on standard
        // error.
        send(reject(fmt::format("command {} failed internally", call.command)));
    } catch (...) {
        // If even the fallback reply throws, reporting it is all that is left.
        report_failure(call.command, "its reply could not be sent");
    }
}

}  // namespace

bool dispatch_command(Invoke call) {
    for (const auto& command : COMMANDS) {
        if (command.name != call.command) continue;
        // The task owns the call from here on; its payload is first read there.
        auto owned = std::make_shared<Invoke>(std::move(call));
        // Returns before the task runs; the reply comes later from the runtime's thread.
        platform::runtime::spawn([owned, task = command.task] { run_invoke(*owned, task); });
        return true;
    }
    return false;
}

}  // namespace forklume_lib
