/*
 * Tests for the GTK shell. The pure rules are checked first: origin checks, call-path decoding,
 * plug-in command splitting, MIME types and opener schemes, plus the script that delivers events
 * to the page. PageServer is then checked on a real WebKit context: which views and origins may
 * call, and how request bodies are bounded. PluginRig routes plug-in calls built from the
 * program's own permission set and pumps the GLib main loop until each call is answered. Tests
 * that need a display skip when `gtk_init_check` fails.
 */
#include "config/build_settings.hpp"
#include "config/packaged_config.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/glib_util.hpp"
#include "shell/page_server.hpp"
#include "shell/rules.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace forklume_lib::shell;

// Scheme and host are compared without regard to case. A port, a longer host, another scheme or
// host, and non-URL texts are all refused.
TEST(ShellRules, OwnOriginIsSchemeAndHostExactly) {
    for (const char* uri : {"forklume://localhost/index.html", "forklume://localhost", "forklume://localhost/?a#b",
                            "FORKLUME://LOCALHOST/x"})
        EXPECT_TRUE(is_own_origin_uri(uri)) << uri;
    for (const char* uri : {"forklume://localhost.evil/x", "forklume://localhost:80/x", "http://localhost/index.html",
                            "forklume://other/x", "about:blank", "data:text/html,x", ""})
        EXPECT_FALSE(is_own_origin_uri(uri)) << uri;
}

// A missing header is allowed. Otherwise only the exact origin text passes; a trailing slash, a
// longer host and "null" are refused.
TEST(ShellRules, OriginHeaderAbsentOrOurs) {
    EXPECT_TRUE(origin_header_allowed(nullptr));
    EXPECT_TRUE(origin_header_allowed("forklume://localhost"));
    for (const char* origin : {"null", "http://127.0.0.1:8000", "forklume://localhost/", "forklume://localhosts", ""})
        EXPECT_FALSE(origin_header_allowed(origin)) << origin;
}

// A development build names the development server's origin; a release build names none, so
// that origin's pages and calls are refused.
TEST(ShellRules, DevelopmentOriginOnlyWhenGiven) {
    constexpr std::string_view dev = "http://localhost:1420";
    EXPECT_EQ(page_url("index.html"), "forklume://localhost/index.html");
    EXPECT_EQ(page_url("index.html", dev), "http://localhost:1420/index.html");
    for (const char* uri : {"http://localhost:1420/", "http://localhost:1420/index.html?x", "forklume://localhost/x"})
        EXPECT_TRUE(is_own_origin_uri(uri, dev)) << uri;
    for (const char* uri : {"http://localhost:14200/", "http://localhost:1420.evil/", "http://localhost/", "https://localhost:1420/"})
        EXPECT_FALSE(is_own_origin_uri(uri, dev)) << uri;
    // Without a development origin given, its URLs do not count as ours.
    EXPECT_FALSE(is_own_origin_uri("http://localhost:1420/index.html"));
    EXPECT_TRUE(origin_header_allowed("http://localhost:1420", dev));
    EXPECT_TRUE(origin_header_allowed("forklume://localhost", dev));
    // A release setup refuses the development server's Origin header.
    EXPECT_FALSE(origin_header_allowed("http://localhost:1420"));
    for (const char* origin : {"http://localhost:1420/", "http://127.0.0.1:1420", "http://localhost:1421", ""})
        EXPECT_FALSE(origin_header_allowed(origin, dev)) << origin;
}

// `if constexpr` picks the expectation from the compile-time build setting.
TEST(ShellContext, DevelopmentOriginOnlyInADevelopmentBuild) {
    const auto context = context_from(forklume_lib::config::build_app_context());
    if constexpr (forklume_lib::config::build_settings::kDevelopment)
        EXPECT_EQ(context.dev_origin, "http://localhost:1420");
    else
        EXPECT_EQ(context.dev_origin, "");
}

// The name after "/ipc/" is percent-decoded and its case kept. Broken escapes, an empty name and a
// wrong prefix give no command.
TEST(ShellRules, CallPathKeepsTheNameByteForByte) {
    EXPECT_EQ(command_from_call_path("/ipc/get_file_tree"), "get_file_tree");
    EXPECT_EQ(command_from_call_path("/ipc/get_file_tree%20"), "get_file_tree ");
    EXPECT_EQ(command_from_call_path("/ipc/plugin%3Astore%7Cget"), "plugin:store|get");
    EXPECT_EQ(command_from_call_path("/ipc/Get_File_Tree"), "Get_File_Tree");
    for (const char* path : {"/ipc/", "/ipc", "/index.html", "/ipc/bad%2", "/ipc/bad%zz", "/x/ipc/a"})
        EXPECT_FALSE(command_from_call_path(path)) << path;
}

// A split needs the lowercase "plugin:" prefix and a "|" between plug-in and command.
TEST(ShellRules, PluginCommandSplit) {
    const auto split = split_plugin_command("plugin:store|get");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "store");
    EXPECT_EQ(split->command, "get");
    EXPECT_FALSE(split_plugin_command("get_file_tree"));
    EXPECT_FALSE(split_plugin_command("plugin:store"));
    EXPECT_FALSE(split_plugin_command("Plugin:store|get"));
}

// The extension is matched without regard to case. A dot in a folder name is not taken as the
// file's extension.
TEST(ShellRules, MimeTypes) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-DmP1H-zt.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-CB-vkkon.css"), "text/css");
    EXPECT_EQ(mime_type_for("/logo.PNG"), "image/png");
    EXPECT_EQ(mime_type_for("/site.webmanifest"), "application/manifest+json");
    EXPECT_EQ(mime_type_for("/a.dir/file"), "application/octet-stream");
}

// Only http, https, mailto and tel are allowed; lookalikes such as "httpx" are refused.
TEST(ShellRules, OpenerScopeIsFourSchemes) {
    for (const char* url : {"http://example.com", "https://example.com/a", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(opener_allows(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "forklume://localhost/x", "ftp://x", "httpx://y"})
        EXPECT_FALSE(opener_allows(url)) << url;
}

// The payload object is built with nlohmann::json, so its keys come out sorted (kind before path).
// U+2028 and the quote are escaped, so the text stays valid inside the script.
TEST(ShellEvents, PageScriptCarriesHandlersAndPayloadAsScriptSafeJson) {
    const auto script = EventHub::page_script("files-changed-event", {3, 7},
                                              nlohmann::json::array({{{"path", "/w/\u2028\"x"}, {"kind", "create"}}}));
    EXPECT_EQ(script,
              "window.dispatchEvent(new CustomEvent(\"forklume:event\",{detail:{\"event\":\"files-changed-event\","
              "\"handlers\":[3,7],\"payload\":[{\"kind\":\"create\",\"path\":\"/w/\\u2028\\\"x\"}]}}));");
}

// The page server on a real web context: who may call.
namespace {

// Posts to echo and puts the outcome into the page title, where `wait_for_outcome` reads it.
constexpr const char* CALL_SCRIPT =
    "<script>fetch('forklume://localhost/ipc/echo', {method: 'POST', body: '{}'})"
    ".then((r) => r.text().then((t) => { document.title = 'status:' + r.status + ' ' + t; }),"
    " (e) => { document.title = 'error'; });</script>";

// Runs the main loop until the view's title starts with one of the outcomes, or 30 s pass.
std::string wait_for_outcome(WebKitWebView* view) {
    // The deadline is on the monotonic clock, so clock changes do not affect it.
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        // A non-blocking iteration, so the title is polled between iterations with a 1 ms sleep.
        g_main_context_iteration(nullptr, FALSE);
        const char* title = webkit_web_view_get_title(view);
        if (title && (g_str_has_prefix(title, "status:") || g_str_has_prefix(title, "error"))) return title;
        g_usleep(1000);
    }
    return "timeout";
}

WebKitWebView* new_view(WebKitWebContext* context) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    // Sinks the floating reference, so the caller owns the view and releases it with
    // `g_object_unref`.
    g_object_ref_sink(view);
    return view;
}

}  // namespace

TEST(ShellPageServer, AcceptsCallsOnlyFromOurViewShowingOurOrigin) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    // Marks this thread as the main thread before the server is used.
    mark_main_thread();
    ShellContext context;
    context.asset = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        if (path != "/index.html") return std::nullopt;
        const std::string_view page = CALL_SCRIPT;
        return std::vector<std::uint8_t>(page.begin(), page.end());
    };
    std::vector<std::string> delivered;
    // The handler records each command it receives and answers "ok".
    PageServer server(context, forklume_lib::AppHandle{}, [&](forklume_lib::Invoke call) {
        delivered.push_back(call.command);
        call.reply(true, "ok");
        return true;
    });
    WebKitWebContext* web_context = webkit_web_context_new();
    // The scheme is registered on the context before any view loads from it.
    server.register_on(web_context);
    WebKitWebView* ours = new_view(web_context);
    WebKitWebView* stranger = new_view(web_context);
    // Only `ours` is registered with the server; `stranger` shares the context but not the
    // registration.
    server.add_view(ours, "main");

    // A page of another origin inside our own view.
    webkit_web_view_load_html(ours, CALL_SCRIPT, "http://127.0.0.1:9/");
    // A foreign origin in our view must not succeed, and nothing reaches the handler; its exact
    // outcome is not checked.
    EXPECT_NE(wait_for_outcome(ours), "status:200 \"ok\"");
    EXPECT_TRUE(delivered.empty());

    // Our own page in a view that is not ours.
    webkit_web_view_load_uri(stranger, "forklume://localhost/index.html");
    // Our own page in an unregistered view is refused with 403.
    EXPECT_EQ(wait_for_outcome(stranger), "status:403 \"Refused: the call does not come from a window of ours\"");
    EXPECT_TRUE(delivered.empty());

    // Our own page in our own view.
    WebKitWebView* ours_again = new_view(web_context);
    // Registered before the load, so its page's call is accepted.
    server.add_view(ours_again, "main");
    webkit_web_view_load_uri(ours_again, "forklume://localhost/index.html");
    EXPECT_EQ(wait_for_outcome(ours_again), "status:200 \"ok\"");
    EXPECT_EQ(delivered, std::vector<std::string>{"echo"});

    // Views are released before the context they were created on.
    g_object_unref(ours_again);
    g_object_unref(stranger);
    g_object_unref(ours);
    g_object_unref(web_context);
}

// ---- plug-in calls ----
namespace {

using nlohmann::json;

// `count` is the number of replies; `resolved` and `value` hold the first one.
struct Answer {
    int count = 0;
    bool resolved = false;
    json value;
};

// Answers every dialog that is open with "cancel", as a user closing it would.
void close_dialogs() {
    // The list returned must be freed; the windows in it are not.
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(all);
}

// A scratch per-user data folder for the store files of one test.
struct ScratchData {
    // The folder name carries the process id.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("fk-shell-" + std::to_string(::getpid()));
    ScratchData() {
        std::filesystem::create_directories(dir);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    // Removes the scratch folder and everything the test wrote into it.
    ~ScratchData() { std::filesystem::remove_all(dir); }
    // Store files live under "com.forklume.app" inside the data folder.
    std::filesystem::path file(const std::string& name) const { return dir / "com.forklume.app" / name; }
};

// The program's plug-ins on its own permission set, routed by a page server as the window
// routes them; the end of the process is recorded instead of done.
struct PluginRig {
    // Built from the packaged configuration, so the plug-ins use the program's own permission set.
    ShellContext context = context_from(forklume_lib::config::build_app_context());
    ShellServices services;
    std::vector<int> exits;
    // The invoke handler returns false, so only plug-in calls are answered. `context` is declared
    // first because the server is built from it.
    PageServer server{context, forklume_lib::AppHandle{}, [](forklume_lib::Invoke) { return false; }};

    PluginRig() {
        mark_main_thread();
        services.version = context.version;
        services.opener_allows = context.opener_allows;
        services.fs_allows = context.fs_allows;
        // No main window, so dialogs open without a parent.
        services.main_window = [] { return static_cast<GtkWindow*>(nullptr); };
        services.exit_processing = [] {};
        // The exit is recorded instead of performed.
        services.exit = [this](int status) { exits.push_back(status); };
        server.add_plugin(std::make_shared<EventHub>());
        server.add_plugin(make_app_plugin(services));
        server.add_plugin(make_opener_plugin(services));
        server.add_plugin(make_process_plugin(services));
        server.add_plugin(make_updater_plugin(services));
        server.add_plugin(make_dialog_plugin(services));
        server.add_plugin(make_fs_plugin(services));
        server.add_plugin(make_store_plugin(services));
    }

    // Routes one call and runs the main loop until it is answered (a dialog it opens is
    // closed), or 10 s pass.
    Answer route(const std::string& name, forklume_lib::InvokeBody body) {
        auto answer = std::make_shared<Answer>();
        // Every reply is counted but only the first is kept, so a second reply shows up as a count
        // of 2.
        server.route_call(name, std::move(body), nullptr, [answer](bool resolved, json value) {
            if (answer->count++ == 0) {
                answer->resolved = resolved;
                answer->value = std::move(value);
            }
        });
        const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (answer->count == 0 && g_get_monotonic_time() < end) {
            // Drains every pending event, cancels any open dialog, then sleeps 1 ms before
            // checking again.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            close_dialogs();
            g_usleep(1000);
        }
        return *answer;
    }
    // The payload text is parsed as JSON before routing.
    Answer call(const std::string& name, const std::string& payload) { return route(name, json::parse(payload)); }
};

}  // namespace

// Every granted plug-in command, with arguments of the wrong type and missing ones: each call
// is answered once, a misfit is rejected with a text that names it, and the process goes on.
TEST(ShellPlugins, EveryGrantedCommandAnswersWrongAndMissingArguments) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings to itself
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ScratchData data;
    PluginRig rig;
    // One store is loaded up front; its id replaces "$RID" in the payloads below.
    const auto rid = rig.call("plugin:store|load", R"({"path":"table.json"})");
    ASSERT_TRUE(rid.resolved) << rid.value;

    struct Case {
        std::string payload;  // "$RID" stands for the loaded store's id
        bool resolved;
        std::string contains;  // in the rejection text
    };
    // Builds the "invalid args" prefix that names the offending key and command, followed by the
    // detail.
    auto invalid = [](const char* key, const char* command, const char* detail) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
    };
    const std::vector<Case> rid_cases = {
        {"{}", false, "missing required key rid"},
        {R"({"rid":"x"})", false, "invalid type: string \"x\", expected u32"},
        {R"({"rid":-1})", false, "invalid value: integer `-1`, expected u32"},
        {R"({"rid":1.5})", false, "invalid type: floating point `1.5`, expected u32"},
        {R"({"rid":4294967296})", false, "invalid value: integer `4294967296`, expected u32"},
        {R"({"rid":999999})", false, "resource id 999999 is invalid"},
    };
    // Each rid case, plus a missing key and a key of the wrong type, both with the loaded store's
    // id.
    auto keyed = [&](const char* command) {
        auto cases = rid_cases;
        cases.push_back({R"({"rid":$RID})", false, invalid("key", command, "")});
        // For get the full text reads "invalid args `key` for command `plugin:store|get`: command
        // plugin:store|get missing required key key".
        cases.back().contains += std::string("command ") + command + " missing required key key";
        cases.push_back({R"({"rid":$RID,"key":5})", false, invalid("key", command, "invalid type: integer `5`, expected a string")});
        return cases;
    };
    // A dialog with no argument, or only null ones, opens (and is closed by the rig).
    auto dialog = [&](std::vector<std::pair<std::string, std::string>> wrong) {
        // An empty or all-null argument object opens the dialog; the rig cancels it, and the call
        // resolves.
        std::vector<Case> cases = {{"{}", true, ""}, {R"({"title":null,"multiple":null,"defaultPath":null})", true, ""}};
        for (auto& [payload, misfit] : wrong) cases.push_back({payload, false, misfit});
        return cases;
    };
    // A path of the wrong type is refused, a missing path is refused as "(none)", and a path
    // outside the scope is refused.
    const std::vector<Case> fs_cases = {
        {R"({"path":5})", false, "invalid type: integer `5`, expected a string"},
        {"{}", false, "forbidden path: (none)"},
        {R"({"path":"/etc/hostname"})", false, "forbidden path: /etc/hostname"},
    };
    // One row per command name. The checks below require the rows to match the granted commands
    // one for one.
    std::map<std::string, std::vector<Case>> table = {
        {"plugin:store|load",
         {{"{}", false, "command plugin:store|load missing required key path"},
          {R"({"path":1})", false, invalid("path", "plugin:store|load", "invalid type: integer `1`, expected a string")},
          {R"({"path":"a/b"})", false, "not a plain file name"}}},
        {"plugin:store|get_store",
         {{"{}", false, "missing required key path"}, {R"({"path":[]})", false, "invalid type: sequence, expected a string"}}},
        {"plugin:store|get", keyed("plugin:store|get")},
        {"plugin:store|set", keyed("plugin:store|set")},
        {"plugin:store|has", keyed("plugin:store|has")},
        {"plugin:store|delete", keyed("plugin:store|delete")},
        {"plugin:dialog|open",
         dialog({{R"({"directory":1})", invalid("directory", "plugin:dialog|open", "invalid type: integer `1`, expected a boolean")},
                         {R"({"multiple":"yes"})", invalid("multiple", "plugin:dialog|open", "invalid type: string \"yes\", expected a boolean")},
                         {R"({"title":5})", "invalid type: integer `5`, expected a string"},
                         {R"({"defaultPath":[]})", "invalid type: sequence, expected a string"}})},
        {"plugin:dialog|save",
         dialog({{R"({"title":false})", "invalid type: boolean `false`, expected a string"},
                         {R"({"multiple":0})", "invalid type: integer `0`, expected a boolean"}})},
        {"plugin:dialog|message",
         dialog({{R"({"message":{}})", invalid("message", "plugin:dialog|message", "invalid type: map, expected a string")},
                            {R"({"kind":true})", "invalid type: boolean `true`, expected a string"}})},
        {"plugin:dialog|ask", dialog({{R"({"message":1})", "invalid type: integer `1`, expected a string"}})},
        {"plugin:dialog|confirm", dialog({{R"({"title":[]})", "invalid type: sequence, expected a string"}})},
        {"plugin:event|listen",
         {{"{}", false, "missing required key event"},
          {R"({"event":5,"handler":1})", false, "invalid type: integer `5`, expected a string"},
          {R"({"event":"e","handler":"x"})", false, invalid("handler", "plugin:event|listen", "invalid type: string \"x\", expected i64")},
          {R"({"event":"e","handler":1.5})", false, "expected i64"}}},
        {"plugin:event|unlisten",
         {{"{}", false, "missing required key eventId"},
          {R"({"eventId":"x"})", false, "expected i64"},
          {R"({"event":3,"eventId":1})", false, "invalid type: integer `3`, expected a string"}}},
        {"plugin:event|emit",
         {{"{}", false, "missing required key event"},
          {R"({"event":[]})", false, "expected a string"},
          {R"({"event":"nobody-listens","payload":{"a":[1]}})", true, ""}}},
        {"plugin:event|emit_to", {{"{}", false, "missing required key event"}, {R"({"event":{}})", false, "expected a string"}}},
        {"plugin:app|version", {{"{}", true, ""}, {R"({"x":1})", true, ""}}},
        {"plugin:process|exit",
         {{R"({"code":"x"})", false, invalid("code", "plugin:process|exit", "invalid type: string \"x\", expected i32")},
          {R"({"code":1.5})", false, "expected i32"},
          {R"({"code":4294967296})", false, "invalid value: integer `4294967296`, expected i32"},
          {"{}", true, ""},
          {R"({"code":3})", true, ""}}},
        {"plugin:process|restart", {}},  // no argument to get wrong; a valid call would restart the test
        {"plugin:opener|open_url",
         {{"{}", false, "missing required key url"},
          {R"({"url":5})", false, "invalid type: integer `5`, expected a string"},
          {R"({"url":"file:///etc/passwd"})", false, "Not allowed to open url file:///etc/passwd"}}},
        {"plugin:updater|check", {}},  // takes no argument; a valid call goes to the network
    };
    // The updater takes rid as i64; an unknown or missing id gives "There is no such update".
    for (const char* c : {"download", "download_and_install", "install"}) {
        const auto name = std::string("plugin:updater|") + c;
        table[name] = {{R"({"rid":"x"})", false, invalid("rid", name.c_str(), "invalid type: string \"x\", expected i64")},
                       {R"({"rid":5})", false, "There is no such update"},
                       {"{}", false, "There is no such update"}};
    }
    for (const char* c : {"clear", "reset", "length", "keys", "values", "entries", "save", "reload"})
        table[std::string("plugin:store|") + c] = rid_cases;
    for (const char* c : {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                          "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"})
        table[std::string("plugin:fs|") + c] = fs_cases;

    // 40 granted commands. An equal table size, with every granted name found in it, means every
    // row is used.
    const auto granted = forklume_lib::config::build_app_context().permissions.granted_commands();
    EXPECT_EQ(granted.size(), 40u);
    EXPECT_EQ(table.size(), granted.size());
    const std::string rid_text = rid.value.dump();
    for (const auto& name : granted) {
        ASSERT_TRUE(table.contains(name)) << name << " has no row";
        auto cases = table[name];
        // Every plug-in command takes an object of named arguments.
        for (const char* not_object : {"[]", "\"x\"", "null", "5", "[{\"rid\":1}]"})
            cases.push_back({not_object, false, fmt::format("invalid args for command `{}`: invalid type: ", name)});
        for (const auto& c : cases) {
            std::string payload = c.payload;
            // Replaces the first "$RID" with the loaded id's JSON text.
            if (const auto at = payload.find("$RID"); at != std::string::npos) payload.replace(at, 4, rid_text);
            const auto answer = rig.call(name, payload);
            // Exactly one reply per call, whatever the outcome.
            EXPECT_EQ(answer.count, 1) << name << " " << payload;
            EXPECT_EQ(answer.resolved, c.resolved) << name << " " << payload << ": " << answer.value;
            if (!c.resolved) {
                ASSERT_TRUE(answer.value.is_string()) << name << " " << payload;
                EXPECT_NE(answer.value.get<std::string>().find(c.contains), std::string::npos)
                    << name << " " << payload << ": " << answer.value;
            }
        }
        // A bytes payload is refused for every command with the same text.
        const auto bytes = rig.route(name, std::vector<std::uint8_t>{'{', '}'});
        EXPECT_FALSE(bytes.resolved) << name;
        EXPECT_EQ(bytes.value, fmt::format("invalid args for command `{}`: the IPC call used a bytes payload, expected a map", name));
    }
    // Only the two valid exit calls ran: "{}" gave status 0 and code 3 gave 3.
    EXPECT_EQ(rig.exits, (std::vector<int>{0, 3}));
}

// Whatever a plug-in throws rejects that call; the router goes on.
TEST(ShellPlugins, WhatAPluginThrowsRejectsTheCall) {
    // For "json", reading a missing key throws a library exception; any other command throws an
    // int.
    struct Throwing final : Plugin {
        std::string_view name() const override { return "throwing"; }
        void call(PluginCall call) override {
            if (call.command == "json") (void)call.args.at("missing").get<int>();
            throw 5;
        }
    };
    ShellContext context;
    context.allows = [](std::string_view, std::string_view) { return true; };
    // An empty invoke handler; only plug-in calls are routed here.
    PageServer server(context, forklume_lib::AppHandle{}, {});
    server.add_plugin(std::make_shared<Throwing>());
    std::vector<std::pair<bool, json>> answers;
    auto reply = [&](bool resolved, json value) { answers.emplace_back(resolved, std::move(value)); };
    server.route_call("plugin:throwing|json", json::object(), nullptr, reply);
    server.route_call("plugin:throwing|other", json::object(), nullptr, reply);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].first);
    // A library exception's text follows "failed: "; the thrown int gives a bare "failed".
    EXPECT_EQ(answers[0].second.get<std::string>().rfind("plugin:throwing|json failed: ", 0), 0u) << answers[0].second;
    EXPECT_EQ(answers[1], (std::pair<bool, json>{false, "plugin:throwing|other failed"}));
}

// reload takes the file's values again; a file that cannot be read leaves them as they are.
// A value nested so deeply that its file could not be read back is refused.
TEST(ShellPlugins, StoreReloadAndTheDepthOfStoredValues) {
    ScratchData data;
    PluginRig rig;
    const auto loaded = rig.call("plugin:store|load", R"({"path":"reload.json"})");
    ASSERT_TRUE(loaded.resolved);
    const std::string rid = loaded.value.dump();
    auto call = [&](const std::string& command, const std::string& rest = "") {
        return rig.call("plugin:store|" + command, "{\"rid\":" + rid + rest + "}");
    };
    ASSERT_TRUE(call("set", R"(,"key":"k","value":1)").resolved);
    ASSERT_TRUE(call("save").resolved);
    // The file is changed behind the store's back, so reload has something new to read.
    std::ofstream(data.file("reload.json")) << R"({"k": 2, "other": "x"})";
    EXPECT_TRUE(call("reload").resolved);
    // get answers with the value and a found flag.
    EXPECT_EQ(call("get", R"(,"key":"k")").value, json::parse("[2,true]"));
    EXPECT_EQ(call("get", R"(,"key":"other")").value, json::parse(R"(["x",true])"));
    ASSERT_TRUE(call("set", R"(,"key":"k","value":3)").resolved);
    EXPECT_TRUE(call("reload").resolved);  // the unsaved change is dropped
    EXPECT_EQ(call("get", R"(,"key":"k")").value, json::parse("[2,true]"));

    std::ofstream(data.file("reload.json")) << "not json";
    // Malformed JSON rejects the reload with "NotAnObject".
    const auto malformed = call("reload");
    EXPECT_FALSE(malformed.resolved);
    EXPECT_EQ(malformed.value, "NotAnObject");
    std::filesystem::remove(data.file("reload.json"));
    const auto missing = call("reload");
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ(missing.value, R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
    // After both failed reloads, the two values read earlier (k and other) are still there.
    EXPECT_EQ(call("length").value, 2);

    // nested(n) has n levels: nested(1) is [] and nested(2) is [[]], since the loop wraps n-1
    // times.
    auto nested = [](std::size_t n) {
        json v = json::array();
        for (std::size_t i = 1; i < n; ++i) v = json::array({std::move(v)});
        return v;
    };
    auto set_value = [&](json value) {
        json args = json::object();
        args["rid"] = loaded.value;
        args["key"] = "deep";
        args["value"] = std::move(value);
        return rig.route("plugin:store|set", std::move(args));
    };
    // 50,000 levels are refused with the 126-level limit; exactly 126 levels are accepted.
    const auto refused = set_value(nested(50'000));
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value,
              "invalid args `value` for command `plugin:store|set`: nested deeper than 126 levels, which a store file cannot hold");
    ASSERT_TRUE(set_value(nested(126)).resolved);
    ASSERT_TRUE(call("save").resolved);
    // The saved file stays under 100,000 bytes, and reloading it gives back the same 126-level
    // value.
    EXPECT_LT(std::filesystem::file_size(data.file("reload.json")), 100'000u);
    EXPECT_TRUE(call("reload").resolved);  // the file reads back
    EXPECT_EQ(call("get", R"(,"key":"deep")").value, json::array({nested(126), true}));
}

// Bodies in the real window: one decoder answers too deep, too large and misfit bodies with
// the texts forklume-invoke gives; a body ~100,000 levels deep overflows nothing; a body of
// the largest legitimate size is taken; later calls are answered after a refused one.
TEST(ShellPageServer, BodiesAreDecodedOnceAndBounded) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    mark_main_thread();
    // Eight posts answered in order. Three bodies are too deep (200, 100,000 and 50,000 levels),
    // and two are 64 MiB plus one byte, with and without a content type. Then come 200,000 paths,
    // a dialog call with a wrong argument type, and a final plain call.
    static constexpr std::string_view PAGE = R"(<script>
const post = (name, body, type) => fetch('forklume://localhost/ipc/' + encodeURIComponent(name),
    {method: 'POST', headers: type ? {'Content-Type': type} : {}, body})
  .then((r) => r.text().then((t) => r.status + ' ' + t), (e) => 'error ' + e);
const nested = (n) => '['.repeat(n) + ']'.repeat(n);
const paths = Array.from({length: 200000}, (_, i) => '/home/someone/projects/forklume/src/components/folder/file-' + i + '.tsx');
Promise.all([
  post('echo', nested(200)),
  post('plugin:event|emit', '{"event":"e","payload":' + nested(100000) + '}'),
  post('plugin:store|set', '{"rid":1,"key":"k","value":' + nested(50000) + '}'),
  post('echo', 'x'.repeat(64 * 1024 * 1024 + 1)),
  post('echo', 'x'.repeat(64 * 1024 * 1024 + 1), 'application/octet-stream'),
  post('echo', JSON.stringify({paths})),
  post('plugin:dialog|open', '{"directory":1}'),
  post('echo', '{"after":true}'),
]).then((rs) => { document.title = 'status:' + JSON.stringify(rs); });
</script>)";
    ShellContext context;
    context.asset = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        if (path != "/index.html") return std::nullopt;
        return std::vector<std::uint8_t>(PAGE.begin(), PAGE.end());
    };
    context.allows = [](std::string_view, std::string_view) { return true; };
    // The handler answers a body with "paths" by the number of paths, and any other body by
    // echoing it.
    PageServer server(context, forklume_lib::AppHandle{}, [](forklume_lib::Invoke call) {
        const auto& body = std::get<json>(call.body);
        if (body.contains("paths")) call.reply(true, body["paths"].size());
        else call.reply(true, body);
        return true;
    });
    ShellServices services;
    // No main window, so the dialog plug-in has no parent to use.
    services.main_window = [] { return static_cast<GtkWindow*>(nullptr); };
    server.add_plugin(std::make_shared<EventHub>());
    server.add_plugin(make_dialog_plugin(services));
    server.add_plugin(make_store_plugin(services));
    WebKitWebContext* web_context = webkit_web_context_new();
    server.register_on(web_context);
    WebKitWebView* view = new_view(web_context);
    server.add_view(view, "main");
    webkit_web_view_load_uri(view, "forklume://localhost/index.html");
    const std::string outcome = wait_for_outcome(view);
    ASSERT_TRUE(outcome.starts_with("status:")) << outcome;
    // Strips the 7-character "status:" prefix and parses the array of outcomes.
    const auto replies = json::parse(outcome.substr(7));
    // All three deep bodies are refused with the same 127-level text before any handler or plug-in
    // sees them.
    const std::string deep = R"(400 "Refused: the call's body is nested deeper than 127 levels")";
    const std::string large = R"x(413 "Refused: the call's body is larger than 67108864 bytes (64 MiB)")x";
    // Both oversized bodies get 413 whatever their content type. The 200,000-path body is taken
    // whole, the dialog misfit gets 400, and the final call is still answered.
    EXPECT_EQ(replies, json({deep, deep, deep, large, large, "200 200000",
                             "400 \"invalid args `directory` for command `plugin:dialog|open`: invalid type: "
                             "integer `1`, expected a boolean\"",
                             R"(200 {"after":true})"}));
    g_object_unref(view);
    g_object_unref(web_context);
}
