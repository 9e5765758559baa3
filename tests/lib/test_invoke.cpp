// forklume-invoke end to end: one call, a file of concurrent calls, events, bad payloads.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// status is the tool's exit code, or -1 when it did not exit normally.
struct Outcome {
    int status;
    std::string out;
};

// Wraps s in single quotes and turns each quote inside it into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Invoke : public ::testing::Test {
protected:
    // Each test has its own data folder and a small workspace: src/a.txt and b.txt.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("fk-invoke-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "proj" / "src");
        std::ofstream(root_ / "proj" / "src" / "a.txt") << "alpha\n";
        std::ofstream(root_ / "proj" / "b.txt") << "beta\n";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs forklume-invoke with args (already quoted) and answers its exit status and output;
    // after_first_line runs once the first line of output has come.
    Outcome run(const std::string& args, const std::function<void()>& after_first_line = {}) {
        // XDG_DATA_HOME is set only for the child process. timeout bounds a tool that hangs.
        // stderr is discarded, so out holds stdout alone.
        const std::string cmd = "XDG_DATA_HOME=" + shell_quote((root_ / "data").string()) + " timeout 300 " +
                                FORKLUME_BINARY_DIR "/tools/forklume-invoke/forklume-invoke " + args + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        bool first = true;
        // Reading one character at a time lets after_first_line run as soon as the first newline
        // arrives, while the tool is still running.
        for (int c; (c = std::fgetc(p)) != EOF;) {
            out.push_back(static_cast<char>(c));
            if (c == '\n' && first && after_first_line) {
                first = false;
                after_first_line();
            }
        }
        // Decodes the wait status from pclose into an exit code.
        const int st = ::pclose(p);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }
    std::string proj() const { return (root_ / "proj").string(); }
    // Drops trailing newlines, then keeps what follows the last newline that remains; for example,
    // "a\nb\n\n" gives "b".
    std::string last_line(const std::string& out) const {
        auto s = out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
    }

    static inline int n_ = 0;
    fs::path root_;
};

}  // namespace

// A resolved call exits 0 and a rejected one exits 1. In either case the reply is the last line of
// output.
TEST_F(Invoke, OneCall) {
    const auto ok = run("get_file_tree " + shell_quote(json{{"dirPath", proj()}, {"withTokens", false}}.dump()));
    EXPECT_EQ(ok.status, 0);
    const auto tree = json::parse(last_line(ok.out));
    EXPECT_EQ(tree[0]["path"], proj());

    const auto rejected = run("get_file_tree " + shell_quote(R"({"dirPath":"/x"})"));
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(last_line(rejected.out),
              R"("invalid args `withTokens` for command `get_file_tree`: command get_file_tree missing required key withTokens")");

    const auto unknown = run("Get_File_Tree '{}'");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(last_line(unknown.out), R"("Command Get_File_Tree not found")");

    // --bytes sends the payload as raw bytes, which a keyed command must refuse.
    const auto bytes = run("--bytes get_file_tree '{}'");
    EXPECT_EQ(bytes.status, 1);
    EXPECT_NE(bytes.out.find("but the IPC call used a bytes payload"), std::string::npos);

    const auto api_error = run("open_workspace " + shell_quote(json{{"dirPath", proj() + "/b.txt"}}.dump()));
    EXPECT_EQ(api_error.status, 1);
    EXPECT_EQ(json::parse(last_line(api_error.out))["code"], "file_tree_error");
}

// The tool decodes with the window's decoder, so it refuses the same bodies with the same texts.
TEST_F(Invoke, PayloadsTheWindowRefusesAreRefusedAlike) {
    // Both deep cases, 200 and 100000 levels, expect this same text.
    const std::string deep = R"("Refused: the call's body is nested deeper than 127 levels")";
    const struct {
        std::string payload;
        std::string reply;
    } cases[] = {
        {R"({"dirPath":"\ud800","withTokens":false})", R"("Refused: the call's body is not JSON")"},
        {R"({"dirPath":)", R"("Refused: the call's body is not JSON")"},
        {"{\"dirPath\":\"\xff\"}", R"("Refused: the call's body is not UTF-8")"},
        {std::string(200, '[') + std::string(200, ']'), deep},
        {std::string(100'000, '[') + std::string(100'000, ']'), deep},
    };
    // A file of calls: a payload this long is more than one command-line argument may hold.
    const fs::path calls = root_ / "calls.tsv";
    {
        std::ofstream f(calls);
        // One call per line: the command name, a tab, then the payload.
        for (const auto& c : cases) f << "get_file_tree\t" << c.payload << "\n";
    }
    const auto r = run("--calls " + shell_quote(calls.string()));
    EXPECT_EQ(r.status, 1);
    std::map<int, std::string> replies;
    std::istringstream lines(r.out);
    // Only lines starting {"call": are replies. call is the 1-based line number in the file, so
    // case i is reply i + 1.
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("{\"call\":")) continue;
        const auto j = json::parse(line);
        EXPECT_FALSE(j["resolved"].get<bool>()) << line;
        // The reply is dumped back to text so it can be compared with the expected JSON text.
        replies[j["call"].get<int>()] = j["reply"].dump();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(replies[static_cast<int>(i) + 1], cases[i].reply) << cases[i].payload.substr(0, 40);
}

// Hundreds of calls at once: every one answered exactly once.
TEST_F(Invoke, ConcurrentCallsAreEachAnsweredOnce) {
    const fs::path calls = root_ / "calls.tsv";
    std::map<int, bool> expect_resolved;
    {
        std::ofstream f(calls);
        const std::string dir = json(proj()).dump();
        // The 400 calls cycle through eight kinds by i % 8. Kinds 6 (withTokens missing) and 7
        // (open_workspace on a file) reject, 50 calls each. That leaves 300 calls expected to
        // resolve.
        for (int i = 1; i <= 400; ++i) {
            switch (i % 8) {
                case 0: f << "open_workspace\t{\"dirPath\":" << dir << "}\n"; break;
                case 1: f << "get_file_tree\t{\"dirPath\":" << dir << ",\"withTokens\":false}\n"; break;
                case 2: f << "get_application_settings\t{}\n"; break;
                case 3:
                    // schemaVersion is set to i, so concurrent updates write different values.
                    f << "update_application_settings\t{\"settings\":{\"schemaVersion\":" << i
                      << ",\"appVersion\":\"0.1.0\",\"treeOption\":\"include\"}}\n";
                    break;
                case 4: f << "clear_cache\t{}\n"; break;
                case 5: f << "close_workspace\t{}\n"; break;
                case 6: f << "get_file_tree\t{\"dirPath\":" << dir << "}\n"; break;  // rejected
                case 7: f << "open_workspace\t{\"dirPath\":" << json(proj() + "/b.txt").dump() << "}\n"; break;
            }
            expect_resolved[i] = i % 8 != 6 && i % 8 != 7;
        }
    }
    const auto r = run("--calls " + shell_quote(calls.string()));
    EXPECT_EQ(r.status, 1);  // some calls are meant to be rejected; 3 would mean a call answered twice
    std::set<int> seen;
    std::size_t pos = 0;
    // Output is split by hand. A last piece without a newline is taken up to the end.
    while (pos < r.out.size()) {
        const auto end = r.out.find('\n', pos);
        const auto line = r.out.substr(pos, end - pos);
        pos = end == std::string::npos ? r.out.size() : end + 1;
        if (!line.starts_with("{\"call\":")) continue;  // the watcher's status lines
        const auto j = json::parse(line);
        const int id = j["call"];
        // A second reply for the same call fails here.
        EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
        EXPECT_EQ(j["resolved"].get<bool>(), expect_resolved[id]) << line.substr(0, 200);
    }
    // With no duplicates, 400 distinct ids means every call was answered.
    EXPECT_EQ(seen.size(), 400u);
}

TEST_F(Invoke, ListenPrintsEvents) {
    // the reply comes once the watch is in place
    const auto r = run("--listen 3 open_workspace " + shell_quote(json{{"dirPath", proj()}}.dump()),
                       [&] { std::ofstream(root_ / "proj" / "new.txt") << "new\n"; });
    EXPECT_EQ(r.status, 0);
    // The event line is found by its prefix among the other output.
    const auto event_at = r.out.find("{\"event\":\"files-changed-event\"");
    ASSERT_NE(event_at, std::string::npos) << r.out;
    const auto line = r.out.substr(event_at, r.out.find('\n', event_at) - event_at);
    const auto j = json::parse(line);
    bool found = false;
    // A path that starts with new.txt's path counts as a match.
    for (const auto& e : j["payload"]) found |= e["path"].get<std::string>().starts_with(proj() + "/new.txt");
    EXPECT_TRUE(found) << line;
    // Each change is written path first, then kind, as the page receives it.
    EXPECT_NE(line.find("\"payload\":[{\"path\":"), std::string::npos) << line;
}
