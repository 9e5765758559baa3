#include "shell/events.hpp"
#include "shell/rules.hpp"

#include <gtest/gtest.h>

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
