// The command surface through the headless shell: names, argument decoding and its texts,
// replies, state lookups, a body that throws, and bad payloads.
#include "lib/commands.hpp"
#include "lib/headless.hpp"
#include "lib/lib.hpp"
#include "lib/workspace.hpp"
#include "platform/log/log.hpp"
#include "services/token_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace forklume_lib;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Parses the reply text into ordered_json, which keeps key order, so tests can check both the
// values and the order in which the command wrote its keys.
ordered_json parsed(const Reply& r) { return ordered_json::parse(r.json); }

// A data folder and a small workspace of our own for each test.
class Commands : public ::testing::Test {
protected:
    // Each test gets a fresh folder tree made before the shell exists. That tree is a data folder
    // plus a workspace holding a src folder and README.md. The tree tests rely on this layout: src
    // sorts first, so README.md is always the second child.
    void SetUp() override {
        // The pid keeps parallel test processes apart, and the static counter keeps fixtures
        // within one process apart; for example, the third test of pid 41 uses fk-commands-41-2.
        root_ = fs::temp_directory_path() / fmt::format("fk-commands-{}-{}", ::getpid(), counter_++);
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "proj" / "src");
        std::ofstream(root_ / "proj" / "src" / "main.cpp") << "int main() {}\n";
        std::ofstream(root_ / "proj" / "README.md") << "# proj\n";
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // Logging is installed before the shell is built, so lines from start-up and from commands
        // reach log_. no_color keeps escape codes out of the captured text, so tests can compare
        // it with plain strings.
        platform::log::Config c;
        c.no_color = "1";
        // The sink and log() share log_mutex_, so a line appended while a test reads the log is
        // never half-seen.
        c.out = [this](std::string_view line) {
            std::lock_guard l(log_mutex_);
            log_.emplace_back(line);
        };
        platform::log::install(std::move(c));
        // ASSERT in SetUp ends the test at once if the shell cannot start, so no test body runs
        // against a dead shell.
        shell_ = std::make_unique<HeadlessShell>(assemble_shell());
        ASSERT_TRUE(shell_->start());
    }
    void TearDown() override {
        // The shell is destroyed before its data folder and workspace are deleted, so nothing it
        // holds points into a removed tree.
        shell_.reset();
        fs::remove_all(root_);
    }
    // Sends one call through the headless shell and gives back a Reply: whether it resolved, and
    // the reply as JSON text.
    Reply call(std::string name, InvokeBody body) { return shell_->call(std::move(name), std::move(body)); }
    std::string proj() const { return (root_ / "proj").string(); }
    // Returns a copy taken under the lock, so callers can loop over it while more lines arrive.
    std::vector<std::string> log() {
        std::lock_guard l(log_mutex_);
        return log_;
    }

    // Shared by every fixture in the process and only ever incremented, so no two tests reuse a
    // root.
    static inline int counter_ = 0;
    fs::path root_;
    std::unique_ptr<HeadlessShell> shell_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// Every argument rejection starts with this text. For example, prefix("dirPath", "get_file_tree")
// gives "invalid args `dirPath` for command `get_file_tree`: ".
std::string prefix(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

}  // namespace

// Only an exact byte match names a command. Changing the case, adding a space, cutting a letter,
// passing the empty string or adding a trailing NUL each gives the reply "Command <name> not
// found", with the name as sent.
TEST_F(Commands, NamesMatchByteForByte) {
    // The NUL variant needs the explicit length 14; the char-pointer constructor would stop at the
    // NUL and yield the real name.
    for (const std::string& name : {std::string("Get_File_Tree"), std::string("get_file_tree "),
                                   std::string(" get_file_tree"), std::string("get_file_tre"), std::string(),
                                   std::string("GET_FILE_TREE"), std::string("get_file_tree\0", 14),
                                   std::string("plugin:store|load")}) {
        const auto r = call(name, json::object());
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(parsed(r), ordered_json("Command " + name + " not found")) << name;
    }
    // Each registered command, given an empty array that holds none of its keys, must answer with
    // something other than the not-found text. That answer may be a resolved value or an argument
    // rejection.
    for (const std::string_view name :
         {"get_file_tree", "open_workspace", "close_workspace", "start_watching_command", "stop_watching_command",
          "calculate_file_tokens", "calculate_tokens_for_files", "clear_cache", "get_application_settings",
          "update_application_settings", "copy_files_with_tree_to_clipboard"}) {
        const auto r = call(std::string(name), json::array());
        EXPECT_EQ(r.json.find("Command "), std::string::npos) << name << ": " << r.json;
    }
}

// dispatch_command reports an unknown name only through its false return and never calls the reply
// callback. So the "not found" text seen through the shell is produced by the caller, not by
// dispatch.
TEST_F(Commands, UnknownNameLeavesTheReplyAlone) {
    bool replied = false;
    Invoke call{"nope", json::object(), Window("main", shell_->app()), shell_->app(),
                [&](bool, ordered_json) { replied = true; }};
    EXPECT_FALSE(dispatch_command(std::move(call)));
    EXPECT_FALSE(replied);
}

// Keys are matched exactly: dirpath, DirPath and dir_path all count as a missing dirPath. A
// payload that is not an object reports its first expected key as missing, even an array holding
// the right values in order. Keys are checked in order and the first failure wins. So {} reports
// dirPath rather than withTokens, and a float dirPath is reported even though withTokens is
// absent. Numbers are shown in their own form: 1e20 prints as 100000000000000000000.0. A bad
// element of a list is reported against the list's key.
TEST_F(Commands, ArgumentRejections) {
    // For example, missing("withTokens", "get_file_tree") is the prefix followed by "command
    // get_file_tree missing required key withTokens".
    const auto missing = [](std::string_view key, std::string_view command) {
        return prefix(key, command) + fmt::format("command {} missing required key {}", command, key);
    };
    const auto mismatch = [](std::string_view key, std::string_view command, std::string_view detail) {
        return prefix(key, command) + std::string(detail);
    };
    const struct {
        std::string command;
        std::string payload;
        std::string rejection;
    } cases[] = {
        {"get_file_tree", R"({"dirPath":"/x"})", missing("withTokens", "get_file_tree")},
        {"get_file_tree", R"({})", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"({"dirpath":"/x","withTokens":false})", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"({"DirPath":"/x","withTokens":false})", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"([])", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"(["/x", false])", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"("dirPath")", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"(null)", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"(7)", missing("dirPath", "get_file_tree")},
        {"get_file_tree", R"({"dirPath":"/x","withTokens":1})",
         mismatch("withTokens", "get_file_tree", "invalid type: integer `1`, expected a boolean")},
        {"get_file_tree", R"({"dirPath":"/x","withTokens":"true"})",
         mismatch("withTokens", "get_file_tree", "invalid type: string \"true\", expected a boolean")},
        {"get_file_tree", R"({"dirPath":"/x","withTokens":null})",
         mismatch("withTokens", "get_file_tree", "invalid type: null, expected a boolean")},
        {"get_file_tree", R"({"dirPath":null,"withTokens":false})",
         mismatch("dirPath", "get_file_tree", "invalid type: null, expected a string")},
        {"get_file_tree", R"({"dirPath":-3,"withTokens":false})",
         mismatch("dirPath", "get_file_tree", "invalid type: integer `-3`, expected a string")},
        {"get_file_tree", R"({"dirPath":1.5})",
         mismatch("dirPath", "get_file_tree", "invalid type: floating point `1.5`, expected a string")},
        {"get_file_tree", R"({"dirPath":1e20})",
         mismatch("dirPath", "get_file_tree",
                  "invalid type: floating point `100000000000000000000.0`, expected a string")},
        {"get_file_tree", R"({"dirPath":true})",
         mismatch("dirPath", "get_file_tree", "invalid type: boolean `true`, expected a string")},
        {"get_file_tree", R"({"dirPath":["/x"]})",
         mismatch("dirPath", "get_file_tree", "invalid type: sequence, expected a string")},
        {"get_file_tree", R"({"dirPath":{"a":1}})",
         mismatch("dirPath", "get_file_tree", "invalid type: map, expected a string")},
        {"open_workspace", R"({"dir_path":"/x"})", missing("dirPath", "open_workspace")},
        {"start_watching_command", R"({})", missing("dirPath", "start_watching_command")},
        {"calculate_file_tokens", R"({"filePaths":["/x"]})", missing("filePath", "calculate_file_tokens")},
        {"calculate_tokens_for_files", R"({"filePaths":["/a",1]})",
         mismatch("filePaths", "calculate_tokens_for_files", "invalid type: integer `1`, expected a string")},
        {"calculate_tokens_for_files", R"({"filePaths":"/a"})",
         mismatch("filePaths", "calculate_tokens_for_files", "invalid type: string \"/a\", expected a sequence")},
        {"calculate_tokens_for_files", R"({"filePaths":null})",
         mismatch("filePaths", "calculate_tokens_for_files", "invalid type: null, expected a sequence")},
        {"update_application_settings", R"({"Settings":{}})", missing("settings", "update_application_settings")},
        {"copy_files_with_tree_to_clipboard", R"({})", missing("dirPath", "copy_files_with_tree_to_clipboard")},
        {"copy_files_with_tree_to_clipboard", R"({"dirPath":"/x","treeOption":"include"})",
         missing("selectedFilePaths", "copy_files_with_tree_to_clipboard")},
        {"copy_files_with_tree_to_clipboard", R"({"dirPath":"/x","selectedFilePaths":[]})",
         missing("treeOption", "copy_files_with_tree_to_clipboard")},
        {"copy_files_with_tree_to_clipboard", R"({"dirPath":"/x","selectedFilePaths":[],"treeOption":0})",
         mismatch("treeOption", "copy_files_with_tree_to_clipboard", "invalid type: integer `0`, expected a string")},
    };
    // Every case must reject, and the reply must be the rejection as a JSON string.
    for (const auto& c : cases) {
        const auto r = call(c.command, json::parse(c.payload));
        EXPECT_FALSE(r.resolved) << c.command << " " << c.payload;
        EXPECT_EQ(parsed(r), ordered_json(c.rejection)) << c.command << " " << c.payload;
    }
}

// A raw byte payload cannot supply a keyed argument, so get_file_tree rejects it with a text
// naming the first key and the bytes payload.
TEST_F(Commands, BytesPayload) {
    const std::vector<std::uint8_t> bytes{'{', '}'};
    const auto r = call("get_file_tree", bytes);
    EXPECT_EQ(parsed(r), ordered_json(prefix("dirPath", "get_file_tree") +
                                      "command get_file_tree expected a value for key dirPath but the IPC call used "
                                      "a bytes payload"));
    // A command without payload parameters never looks at the payload.
    EXPECT_EQ(call("close_workspace", bytes).json, "null");
}

// Five payloads, including one where dirPath has the wrong type, all resolve to null: these two
// commands never decode their payload.
TEST_F(Commands, CommandsWithoutPayloadKeysIgnoreThePayload) {
    for (const char* payload : {R"({})", R"([1,2])", R"("x")", R"(null)", R"({"dirPath":5})"}) {
        for (const char* name : {"close_workspace", "stop_watching_command"}) {
            const auto r = call(name, json::parse(payload));
            EXPECT_TRUE(r.resolved) << name << " " << payload;
            EXPECT_EQ(r.json, "null");
        }
    }
}

// A default AppHandle manages no state, so a known command that needs state must reject rather
// than crash. The rejection names the watcherState field.
TEST_F(Commands, StateThatIsNotRegistered) {
    AppHandle bare;  // a registry without WatcherState or CacheState
    // The reply arrives only through the callback, which may run after dispatch_command returns.
    // f.get() waits for it.
    std::promise<std::pair<bool, ordered_json>> p;
    auto f = p.get_future();
    Invoke call{"open_workspace", json{{"dirPath", proj()}}, Window("main", bare), bare,
                [&](bool ok, ordered_json v) { p.set_value({ok, std::move(v)}); }};
    // Dispatch still returns true here: the name is known even though the call fails.
    ASSERT_TRUE(dispatch_command(std::move(call)));
    const auto [ok, value] = f.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "state not managed for field `watcherState` on command `open_workspace`. You must call "
                     "`.manage()` before using this command");
}

// Without tokens, the tree is an array with one root node for dirPath. Its keys come in a fixed
// order, and token_count stays null on the files.
TEST_F(Commands, GetFileTreeWithoutTokens) {
    const auto r = call("get_file_tree", json{{"dirPath", proj()}, {"withTokens", false}});
    ASSERT_TRUE(r.resolved) << r.json;
    const auto tree = parsed(r);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0]["path"], proj());
    std::vector<std::string> keys;
    // items() on ordered_json yields keys in the order the command wrote them, which is what the
    // key list checks.
    for (const auto& [k, v] : tree[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "children", "is_directory", "token_count",
                                              "last_modified"}));
    EXPECT_EQ(tree[0]["children"][0]["name"], "src");  // folders first
    // The second child is README.md. With withTokens false its count is left null, not zero.
    EXPECT_TRUE(tree[0]["children"][1]["token_count"].is_null());
    // get_file_tree logs nothing of its own
    for (const auto& line : log()) EXPECT_EQ(line.find("Attempting to open workspace"), std::string::npos);
}

// The rejection is an object whose dumped text must match exactly, code first, then message. The
// message quotes the path.
TEST_F(Commands, OpenWorkspaceOnAFileRejectsWithApiError) {
    const auto file = proj() + "/README.md";
    const auto r = call("open_workspace", json{{"dirPath", file}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.json, ordered_json({{"code", "file_tree_error"},
                                    {"message", "Directory does not exist or is not a directory: \"" + file + "\""}})
                          .dump());
    bool logged = false;
    // Each captured line ends in a newline. The INFO line must appear even though the call fails,
    // which shows it is written before the folder check.
    for (const auto& line : log())
        logged |= line.ends_with(" INFO forklume_lib: Attempting to open workspace: " + file + "\n");
    EXPECT_TRUE(logged);
}

// Success resolves with the tree and also leaves a watcher in the WatcherState managed by the app.
TEST_F(Commands, OpenWorkspaceResolvesWithTheTreeAndWatches) {
    const auto r = call("open_workspace", json{{"dirPath", proj()}});
    ASSERT_TRUE(r.resolved) << r.json;
    EXPECT_EQ(parsed(r)[0]["path"], proj());
    const auto state = shell_->app().try_state<WatcherState>();
    ASSERT_TRUE(state);
    // The state's own mutex guards watcher, so it is held while the optional is read.
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->watcher.has_value());
}

// The two service calls of open_workspace, replaced to reach each path and see their order.
TEST_F(Commands, OpenWorkspaceStepsAndErrors) {
    std::vector<std::string> calls;
    std::mutex m;
    // Calls are appended under m, so the fakes may run on whichever thread executes the command
    // body.
    const auto record = [&](std::string what) {
        std::lock_guard l(m);
        calls.push_back(std::move(what));
    };
    // Each case sets which fake fails and lists the expected reply text and calls. A failed scan
    // stops before the watcher, and its message goes out under code file_tree_error. A failed
    // watch happens after a scan and goes out under watcher_error. The payload sends withTokens
    // true, yet the recorded scan gets false, so open_workspace always scans without tokens. The
    // success reply shows null for every field the fake leaves unset.
    const struct {
        bool scan_ok, watch_ok;
        std::string reply;
        std::vector<std::string> calls;
    } cases[] = {
        {true, true,
         R"([{"name":"p","path":"/w/p","children":null,"is_directory":true,"token_count":null,"last_modified":null}])",
         {"scan /w/p false", "watch /w/p"}},
        {false, true, R"({"code":"file_tree_error","message":"scan failed"})", {"scan /w/p false"}},
        {true, false, R"({"code":"watcher_error","message":"watch failed"})", {"scan /w/p false", "watch /w/p"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        // A fresh WorkspaceServices with only scan and start_watcher set. These are the two
        // services open_workspace is expected to reach.
        auto fake = std::make_shared<WorkspaceServices>();
        // ok is captured by value, so each lambda keeps its own case's flag.
        fake->scan = [&, ok = c.scan_ok](const std::string& dir, bool with) -> std::expected<Tree, std::string> {
            record(fmt::format("scan {} {}", dir, with));
            if (!ok) return std::unexpected(std::string("scan failed"));
            Tree t(1);
            t[0].name = "p";
            t[0].path = dir;
            t[0].is_directory = true;
            return t;
        };
        fake->start_watcher = [&, ok = c.watch_ok](const Window&, const std::string& dir,
                                                   WatcherState&) -> std::expected<void, std::string> {
            record("watch " + dir);
            if (!ok) return std::unexpected(std::string("watch failed"));
            return {};
        };
        // The previous services are put back straight after the call, before any EXPECT. A failed
        // check therefore never leaves the fakes installed for later cases or tests.
        const auto previous = replace_workspace_services(fake);
        const auto r = call("open_workspace", json{{"dirPath", "/w/p"}, {"withTokens", true}});
        replace_workspace_services(previous);
        // The call resolves only when both steps succeed.
        EXPECT_EQ(r.resolved, c.scan_ok && c.watch_ok);
        EXPECT_EQ(r.json, c.reply);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(Commands, BodyThatThrowsIsReportedAndRejected) {
    // The fakes copy the current services, so only scan differs and everything else the command
    // uses stays real.
    auto fake = std::make_shared<WorkspaceServices>(*workspace_services());
    fake->scan = [](const std::string&, bool) -> std::expected<Tree, std::string> {
        throw std::runtime_error("disk on fire");
    };
    const auto previous = replace_workspace_services(fake);
    ::testing::internal::CaptureStderr();
    // The exception text goes only to stderr. The reply carries the fixed text "command
    // get_file_tree failed internally".
    const auto r = call("get_file_tree", json{{"dirPath", "/x"}, {"withTokens", false}});
    const auto err = ::testing::internal::GetCapturedStderr();
    // Restored before the checks, as in the previous test, so the closing get_file_tree call uses
    // the real scan.
    replace_workspace_services(previous);
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(parsed(r), "command get_file_tree failed internally");
    EXPECT_NE(err.find("command get_file_tree failed internally: disk on fire"), std::string::npos) << err;
    // the process and later calls go on
    EXPECT_TRUE(call("get_file_tree", json{{"dirPath", proj()}, {"withTokens", false}}).resolved);
}

TEST_F(Commands, BadPayloadsNeverCrash) {
    // deeply nested values where a string, a list or the whole payload is expected
    constexpr int depth = 200000;
    // That is 200000 opening brackets followed by 200000 closing ones: an array nested 200000
    // deep.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // (payloads are built by moving: a copy of a deep value would recurse in the test itself)
    json p1 = json::object();
    p1["dirPath"] = json::parse(deep);
    p1["withTokens"] = false;
    const auto r1 = call("get_file_tree", std::move(p1));
    // A deep value where a string is expected is rejected by its outer type alone, reported as
    // "sequence".
    EXPECT_EQ(parsed(r1), prefix("dirPath", "get_file_tree") + "invalid type: sequence, expected a string");
    json list = json::array({"/a"});
    // The first element is valid, so the rejection comes from the deep second element and is
    // reported against filePaths.
    list.push_back(json::parse(deep));
    json p2 = json::object();
    p2["filePaths"] = std::move(list);
    const auto r2 = call("calculate_tokens_for_files", std::move(p2));
    EXPECT_EQ(parsed(r2),
              prefix("filePaths", "calculate_tokens_for_files") + "invalid type: sequence, expected a string");
    // A deep array as the whole payload is handled like any non-object payload: the first key,
    // dirPath, is reported as missing.
    const auto r3 = call("open_workspace", json::parse(deep));
    EXPECT_EQ(parsed(r3), prefix("dirPath", "open_workspace") + "command open_workspace missing required key dirPath");

    // a huge list whose last element is wrong: rejected before any file is read
    json many = json::array();
    // These are 200000 paths that do not exist, followed by false. The rejection names the
    // boolean, so every element is type-checked before any path is opened. A body that ran would
    // instead fail on the first missing file.
    for (int i = 0; i < 200000; ++i) many.push_back("/nonexistent/" + std::to_string(i));
    many.push_back(false);
    json p4 = json::object();
    p4["filePaths"] = std::move(many);
    const auto r4 = call("calculate_tokens_for_files", std::move(p4));
    EXPECT_EQ(parsed(r4), prefix("filePaths", "calculate_tokens_for_files") +
                              "invalid type: boolean `false`, expected a string");

    // NUL bytes in a folder text: no folder, and the quoted form shows the NUL
    const std::string with_nul = proj() + std::string("\0x", 2);
    // The path is proj() followed by a NUL and an x. No folder can match it, and the message
    // writes the NUL as the two characters backslash and 0.
    const auto r5 = call("open_workspace", json{{"dirPath", with_nul}});
    EXPECT_EQ(parsed(r5)["code"], "file_tree_error");
    EXPECT_EQ(parsed(r5)["message"], "Directory does not exist or is not a directory: \"" + proj() + "\\0x\"");

    // a huge folder text
    const std::string huge(8 << 20, 'a');
    // A path of 8 << 20 = 8388608 letters after the slash. Only the rejection is checked, not its
    // text.
    const auto r6 = call("get_file_tree", json{{"dirPath", "/" + huge}, {"withTokens", false}});
    EXPECT_FALSE(r6.resolved);
}

TEST_F(Commands, SettingsRoundTripAndRejections) {
    // This is the exact text of the default settings, key order included.
    const std::string defaults = R"({"schemaVersion":1,"appVersion":"0.1.0","treeOption":"include"})";
    EXPECT_EQ(call("get_application_settings", json::object()).json, defaults);
    const auto p = prefix("settings", "update_application_settings");
    // schemaVersion must fit a u32, so 4294967296 (2^32, one past the maximum), -1 and 1.5 are
    // each refused. An array with two elements is refused because the settings take three.
    const struct {
        std::string settings, rejection;
    } bad[] = {
        {R"({"schemaVersion":4294967296,"appVersion":"1","treeOption":"x"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":-1,"appVersion":"1","treeOption":"x"})", "invalid value: integer `-1`, expected u32"},
        {R"({"schemaVersion":1.5,"appVersion":"1","treeOption":"x"})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"schemaVersion":1,"appVersion":"1"})", "missing field `treeOption`"},
        {R"([1,"1"])", "invalid length 2, expected struct ApplicationSettings with 3 elements"},
        {R"("include")", "invalid type: string \"include\", expected struct ApplicationSettings"},
    };
    for (const auto& c : bad) {
        const auto r = call("update_application_settings", json{{"settings", json::parse(c.settings)}});
        EXPECT_FALSE(r.resolved) << c.settings;
        EXPECT_EQ(parsed(r), p + c.rejection) << c.settings;
    }
    // Rejected updates leave the stored settings untouched.
    EXPECT_EQ(call("get_application_settings", json::object()).json, defaults);

    // A three-element array is accepted positionally, in the order schemaVersion, appVersion,
    // treeOption. treeOption takes any string, such as "odd".
    const auto ok = call("update_application_settings", json{{"settings", json::parse(R"([7,"0.2.0","odd"])")}});
    EXPECT_TRUE(ok.resolved) << ok.json;
    EXPECT_EQ(ok.json, "null");
    EXPECT_EQ(call("get_application_settings", json::object()).json,
              R"({"schemaVersion":7,"appVersion":"0.2.0","treeOption":"odd"})");
}

TEST_F(Commands, ClearCacheResolvesNull) {
    const auto r = call("clear_cache", json::object());
    EXPECT_TRUE(r.resolved) << r.json;
    EXPECT_EQ(r.json, "null");
}

// TOKEN_RPC_CALLS counts token requests. A rejected list leaves it unchanged. The same file listed
// twice costs one request and yields one entry keyed by path. Both single-file counting and the
// tree then report that same count.
TEST_F(Commands, TokenCommands) {
    namespace ts = services::token_service;
    const auto before = ts::TOKEN_RPC_CALLS.load();
    const auto bad = call("calculate_tokens_for_files", json{{"filePaths", json::array({proj() + "/README.md", 1})}});
    EXPECT_FALSE(bad.resolved);
    EXPECT_EQ(ts::TOKEN_RPC_CALLS.load(), before);  // rejected before the body ran

    const auto file = proj() + "/README.md";
    // The same path appears twice, so the resulting map has a single key.
    const auto bulk = call("calculate_tokens_for_files", json{{"filePaths", json::array({file, file})}});
    ASSERT_TRUE(bulk.resolved) << bulk.json;
    EXPECT_EQ(ts::TOKEN_RPC_CALLS.load(), before + 1);
    const auto counts = parsed(bulk);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GT(counts[file].get<std::uint64_t>(), 0u);

    const auto one = call("calculate_file_tokens", json{{"filePath", file}});
    ASSERT_TRUE(one.resolved) << one.json;
    EXPECT_EQ(parsed(one), counts[file]);

    // With withTokens true, the second child (README.md, after the src folder) carries the count
    // found above.
    const auto tree = parsed(call("get_file_tree", json{{"dirPath", proj()}, {"withTokens", true}}));
    EXPECT_EQ(tree[0]["children"][1]["path"], file);
    EXPECT_EQ(tree[0]["children"][1]["token_count"], counts[file]);
}
