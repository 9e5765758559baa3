#include "shell/events.hpp"
#include "shell/glib_util.hpp"
#include "shell/page_server.hpp"
#include "shell/rules.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

using namespace forklume_lib::shell;

TEST(ShellRules, OwnOriginIsSchemeAndHostExactly) {
    for (const char* uri : {"forklume://localhost/index.html", "forklume://localhost", "forklume://localhost/?a#b",
                            "FORKLUME://LOCALHOST/x"})
        EXPECT_TRUE(is_own_origin_uri(uri)) << uri;
    for (const char* uri : {"forklume://localhost.evil/x", "forklume://localhost:80/x", "http://localhost/index.html",
                            "forklume://other/x", "about:blank", "data:text/html,x", ""})
        EXPECT_FALSE(is_own_origin_uri(uri)) << uri;
}

TEST(ShellRules, OriginHeaderAbsentOrOurs) {
    EXPECT_TRUE(origin_header_allowed(nullptr));
    EXPECT_TRUE(origin_header_allowed("forklume://localhost"));
    for (const char* origin : {"null", "http://127.0.0.1:8000", "forklume://localhost/", "forklume://localhosts", ""})
        EXPECT_FALSE(origin_header_allowed(origin)) << origin;
}

TEST(ShellRules, CallPathKeepsTheNameByteForByte) {
    EXPECT_EQ(command_from_call_path("/ipc/get_file_tree"), "get_file_tree");
    EXPECT_EQ(command_from_call_path("/ipc/get_file_tree%20"), "get_file_tree ");
    EXPECT_EQ(command_from_call_path("/ipc/plugin%3Astore%7Cget"), "plugin:store|get");
    EXPECT_EQ(command_from_call_path("/ipc/Get_File_Tree"), "Get_File_Tree");
    for (const char* path : {"/ipc/", "/ipc", "/index.html", "/ipc/bad%2", "/ipc/bad%zz", "/x/ipc/a"})
        EXPECT_FALSE(command_from_call_path(path)) << path;
}

TEST(ShellRules, PluginCommandSplit) {
    const auto split = split_plugin_command("plugin:store|get");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "store");
    EXPECT_EQ(split->command, "get");
    EXPECT_FALSE(split_plugin_command("get_file_tree"));
    EXPECT_FALSE(split_plugin_command("plugin:store"));
    EXPECT_FALSE(split_plugin_command("Plugin:store|get"));
}

TEST(ShellRules, MimeTypes) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-DmP1H-zt.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-CB-vkkon.css"), "text/css");
    EXPECT_EQ(mime_type_for("/logo.PNG"), "image/png");
    EXPECT_EQ(mime_type_for("/site.webmanifest"), "application/manifest+json");
    EXPECT_EQ(mime_type_for("/a.dir/file"), "application/octet-stream");
}

TEST(ShellRules, OpenerScopeIsFourSchemes) {
    for (const char* url : {"http://example.com", "https://example.com/a", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(opener_allows(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "forklume://localhost/x", "ftp://x", "httpx://y"})
        EXPECT_FALSE(opener_allows(url)) << url;
}

TEST(ShellEvents, PageScriptCarriesHandlersAndPayloadAsScriptSafeJson) {
    const auto script = EventHub::page_script("files-changed-event", {3, 7},
                                              nlohmann::json::array({{{"path", "/w/\u2028\"x"}, {"kind", "create"}}}));
    EXPECT_EQ(script,
              "window.dispatchEvent(new CustomEvent(\"forklume:event\",{detail:{\"event\":\"files-changed-event\","
              "\"handlers\":[3,7],\"payload\":[{\"kind\":\"create\",\"path\":\"/w/\\u2028\\\"x\"}]}}));");
}

// The page server on a real web context: who may call.
namespace {

constexpr const char* CALL_SCRIPT =
    "<script>fetch('forklume://localhost/ipc/echo', {method: 'POST', body: '{}'})"
    ".then((r) => r.text().then((t) => { document.title = 'status:' + r.status + ' ' + t; }),"
    " (e) => { document.title = 'error'; });</script>";

// Runs the main loop until the view's title starts with one of the outcomes, or 30 s pass.
std::string wait_for_outcome(WebKitWebView* view) {
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, FALSE);
        const char* title = webkit_web_view_get_title(view);
        if (title && (g_str_has_prefix(title, "status:") || g_str_has_prefix(title, "error"))) return title;
        g_usleep(1000);
    }
    return "timeout";
}

WebKitWebView* new_view(WebKitWebContext* context) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_ref_sink(view);
    return view;
}

}  // namespace

TEST(ShellPageServer, AcceptsCallsOnlyFromOurViewShowingOurOrigin) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    mark_main_thread();
    ShellContext context;
    context.asset = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        if (path != "/index.html") return std::nullopt;
        const std::string_view page = CALL_SCRIPT;
        return std::vector<std::uint8_t>(page.begin(), page.end());
    };
    std::vector<std::string> delivered;
    PageServer server(context, forklume_lib::AppHandle{}, [&](forklume_lib::Invoke call) {
        delivered.push_back(call.command);
        call.reply(true, "ok");
        return true;
    });
    WebKitWebContext* web_context = webkit_web_context_new();
    server.register_on(web_context);
    WebKitWebView* ours = new_view(web_context);
    WebKitWebView* stranger = new_view(web_context);
    server.add_view(ours, "main");

    // A page of another origin inside our own view.
    webkit_web_view_load_html(ours, CALL_SCRIPT, "http://127.0.0.1:9/");
    EXPECT_NE(wait_for_outcome(ours), "status:200 \"ok\"");
    EXPECT_TRUE(delivered.empty());

    // Our own page in a view that is not ours.
    webkit_web_view_load_uri(stranger, "forklume://localhost/index.html");
    EXPECT_EQ(wait_for_outcome(stranger), "status:403 \"Refused: the call does not come from a window of ours\"");
    EXPECT_TRUE(delivered.empty());

    // Our own page in our own view.
    WebKitWebView* ours_again = new_view(web_context);
    server.add_view(ours_again, "main");
    webkit_web_view_load_uri(ours_again, "forklume://localhost/index.html");
    EXPECT_EQ(wait_for_outcome(ours_again), "status:200 \"ok\"");
    EXPECT_EQ(delivered, std::vector<std::string>{"echo"});

    g_object_unref(ours_again);
    g_object_unref(stranger);
    g_object_unref(ours);
    g_object_unref(web_context);
}
