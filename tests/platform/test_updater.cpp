// The updater against a real HTTPS server on 127.0.0.1 (tests/platform/release_server.py)
// with a certificate authority, server certificates and minisign keys made here by openssl
// and minisign. Every case that must not install checks that the old executable is untouched
// and that nothing else was left in its folder.
#include "platform/updater/updater.hpp"

#include "../support/data_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Passed to posix_spawnp so the server inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace up = forklume_lib::platform::updater;
using test_support::read_bytes;
using test_support::write_bytes;

// Runs a shell command with its output discarded and stdin closed off; a nonzero status fails the
// test and returns from this function.
void sh(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

// Standard base64 with '=' padding. Full three-byte groups are encoded first, then one or two
// leftover bytes. For "hello", "hel" gives "aGVs" and "lo" gives "bG8=".
std::string base64(std::string_view bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Packs three bytes into 24 bits, and each 6-bit slice indexes the alphabet. The casts to
        // unsigned char keep bytes of 0x80 and above from sign-extending.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

// A view over the string's own bytes; it is valid only while s lives and is unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One release server process: HTTPS with the given certificate, plus plain HTTP.
class ReleaseServer {
public:
    // Starts the server with its stdin and stdout on pipes, then reads the first line, which must
    // hold the HTTPS port and then the HTTP port.
    void start(const fs::path& root, const fs::path& cert, const fs::path& key) {
        int out[2], in[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        // The child closes the pipe ends it does not use; the parent closes its own copies after
        // spawning.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = FORKLUME_SOURCE_DIR "/tests/platform/release_server.py";
        std::vector<std::string> args = {"python3", script, root.string(), cert.string(), key.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The parent's copy of the stdout write end is closed afterwards, so the read below ends
        // if the server exits before writing its line, and the sscanf check then fails.
        ASSERT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The write end of the server's stdin stays open until stop.
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &https_, &http_), 2) << "server said: " << line;
    }
    // Safe to call twice: pid_ is reset after the process is reaped, and the guard returns early
    // on a second call.
    void stop() {
        if (pid_ <= 0) return;
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    std::string https(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(https_) + "/" + std::string(path); }
    std::string http(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(http_) + "/" + std::string(path); }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    // Ports read from the server's first line.
    int https_ = 0, http_ = 0;
};

// Keys, certificates, releases and the two servers, made once for the whole test program.
struct World {
    // dir holds keys, certificates and installs; root is the folder the servers publish.
    fs::path dir, root;
    ReleaseServer trusted;    // certificate of the test authority that the client trusts
    ReleaseServer untrusted;  // certificate of another authority
    std::string release;      // the good release's bytes
    std::string old_program = "#!/bin/sh\necho old program\n";

    fs::path file(std::string_view name) const { return dir / std::string(name); }
    // The base64 of the whole .pub file, the form Settings::pubkey takes here.
    std::string pubkey(std::string_view key) const { return base64(read_bytes(file(std::string(key) + ".pub"))); }

    // base64 of the signature file of root/name by key (legacy: over the file, else over its hash).
    std::string sign(std::string_view name, std::string_view key, bool legacy = false) const {
        // The signature file's name carries the file, the key and the legacy flag, so different
        // signatures of one file do not overwrite each other.
        const fs::path sig = file(std::string(name) + "." + std::string(key) + (legacy ? ".legacy" : "") + ".minisig");
        sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + file(std::string(key) + ".key").string() +
           " -m " + (root / std::string(name)).string() + " -x " + sig.string());
        return base64(read_bytes(sig));
    }

    // The client trusts key "a" only, so a signature by "b" is rejected. Only ca.pem is trusted,
    // so the other authority's server fails. Version 0.1.8 is the base for newer or none.
    up::Settings settings(std::string endpoint) const {
        up::Settings s;
        s.endpoints = {std::move(endpoint)};
        s.pubkey = pubkey("a");
        s.current_version = "0.1.8";
        s.platform = "linux-x86_64";
        s.ca_bundle = file("ca.pem").string();
        s.limits.connect_timeout = std::chrono::seconds(5);
        s.limits.manifest_timeout = std::chrono::seconds(30);
        s.limits.package_timeout = std::chrono::seconds(60);
        return s;
    }

    void make() {
        dir = test_support::process_root() / "updater";
        root = dir / "www";
        fs::create_directories(root);
        const std::string cnf = FORKLUME_SOURCE_DIR "/tests/platform/test_certificates.cnf";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        for (std::string ca : {"ca", "other-ca"}) {
            const std::string server = ca + "-server";
            sh("openssl req -x509 -config " + cnf + " -extensions ca_ext" + ec + "-keyout " + file(ca + ".key").string() +
               " -out " + file(ca + ".pem").string() + " -days 2 -subj '/CN=Forklume test " + ca + "'");
            sh("openssl req -new -config " + cnf + ec + "-keyout " + file(server + ".key").string() + " -out " +
               file(server + ".csr").string() + " -subj /CN=127.0.0.1");
            sh("openssl x509 -req -in " + file(server + ".csr").string() + " -CA " + file(ca + ".pem").string() +
               " -CAkey " + file(ca + ".key").string() + " -set_serial 2 -days 2 -extfile " + cnf +
               " -extensions server_ext -out " + file(server + ".pem").string());
        }
        for (std::string key : {"a", "b"})
            sh("minisign -G -W -p " + file(key + ".pub").string() + " -s " + file(key + ".key").string());

        // A fixed seed makes the release identical in every run. Padding it past 96 KiB makes it
        // larger than the 64 KiB limit case.
        std::mt19937 random(7);
        release = "#!/bin/sh\necho new program\n";
        while (release.size() < 96 * 1024) release += static_cast<char>('a' + random() % 26);
        release += '\n';
        write_bytes(root / "release.bin", release);
        // Differs by one byte, so its signature cannot verify release.bin.
        write_bytes(root / "other.bin", release + "x");
        // 2 MiB of spaces before "{}" is valid JSON, so it can only be rejected for exceeding the
        // 1 MiB manifest limit.
        write_bytes(root / "big.json", std::string(2 << 20, ' ') + "{}");

        // The servers start after every file they publish exists.
        trusted.start(root, file("ca-server.pem"), file("ca-server.key"));
        untrusted.start(root, file("other-ca-server.pem"), file("other-ca-server.key"));
    }
};

World* world = nullptr;

class UpdaterEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Built in the environment's SetUp, which runs before any test, so every test can use
        // world.
        world = new World;
        world->make();
    }
    void TearDown() override {
        world->trusted.stop();
        world->untrusted.stop();
    }
};
// Registered during static initialization, so the test runner calls SetUp before the first test
// and TearDown after the last.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new UpdaterEnvironment);

// A manifest for one release, in the platforms form or with a top-level url and signature.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     bool platforms = true, const char* version_key = "version") {
    // version_key lets a case put the version under "name" instead.
    nlohmann::json m = {{version_key, version}, {"notes", "Faster counts"}, {"pub_date", "2026-12-01T10:00:00Z"}};
    const nlohmann::json entry = {{"url", url}, {"signature", signature}};
    // In the platforms form both platforms get the same entry; otherwise url and signature are
    // merged into the top level.
    if (platforms) m["platforms"] = {{"linux-x86_64", entry}, {"windows-x86_64", entry}};
    else m.update(entry);
    return m.dump();
}

// Publishes text as root/name and answers its HTTPS address on the trusted server.
std::string publish(const std::string& name, const std::string& text) {
    write_bytes(world->root / name, text);
    return world->trusted.https(name);
}

// ---- Semantic versions ------------------------------------------------------------------

TEST(UpdaterVersion, OrdersAsSemverDoes) {
    // Each is lower than the next (semver.org's own list, and more).
    const std::vector<std::string> ascending = {
        "0.1.7",          "0.1.8-alpha",     "0.1.8-alpha.1", "0.1.8-alpha.beta", "0.1.8-beta",
        "0.1.8-beta.2",   "0.1.8-beta.11",   "0.1.8-rc.1",    "0.1.8",            "0.1.9",
        "0.1.10",         "0.2.0-0",         "0.2.0",         "1.0.0",            "10.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        // Adjacent pairs, each compared in both directions, so the order is checked as
        // antisymmetric too.
        const auto a = up::Version::parse(ascending[i]);
        const auto b = up::Version::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_TRUE(up::compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(up::compare(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata takes no part in the order.
    EXPECT_TRUE(up::compare(*up::Version::parse("0.1.8+build.5"), *up::Version::parse("0.1.8")) == 0);
    // A leading "v" is accepted and ignored.
    EXPECT_TRUE(up::compare(*up::Version::parse("v0.1.9"), *up::Version::parse("0.1.9")) == 0);
    // Rejected forms include missing or extra parts, leading zeros, empty identifiers, a trailing
    // space, a sign and a number too large to hold.
    for (const char* bad : {"", "0.1", "0.1.8.1", "01.1.8", "0.1.8-", "0.1.8-01", "0.1.8+", "0.1.8-a..b", "x.y.z",
                            "0.1.8 ", "-1.0.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(up::Version::parse(bad)) << bad;
}

// ---- The check ----------------------------------------------------------------------------

TEST(UpdaterCheck, AnswersTheNewerReleaseOrNothingOrAReason) {
    // Every case that finds an update must answer this download address.
    const std::string url = world->trusted.https("release.bin");
    // The check hands the signature on without verifying it, so any base64 text does here.
    const std::string sig = "c2ln";
    struct Case {
        std::string name;
        std::string endpoint;
        std::string expect;  // "update V", "none" or a part of the error
    };
    // "0.1.8-rc.1" ranks below 0.1.8 and "0.1.8+2" equals it, so both give none.
    const std::vector<Case> cases = {
        {"newer", publish("newer.json", manifest("0.2.0", url, sig)), "update 0.2.0"},
        {"equal", publish("equal.json", manifest("0.1.8", url, sig)), "none"},
        {"older", publish("older.json", manifest("0.1.7", url, sig)), "none"},
        {"pre-release of ours", publish("pre.json", manifest("0.1.8-rc.1", url, sig)), "none"},
        {"pre-release of the next", publish("pre-next.json", manifest("0.1.9-rc.1", url, sig)), "update 0.1.9-rc.1"},
        {"build metadata only", publish("build.json", manifest("0.1.8+2", url, sig)), "none"},
        {"name for version", publish("name.json", manifest("0.1.9", url, sig, true, "name")), "update 0.1.9"},
        {"top-level url", publish("top.json", manifest("1.0.0", url, sig, false)), "update 1.0.0"},
        {"no entry for this platform",
         publish("other-platform.json",
                 nlohmann::json{{"version", "0.2.0"},
                                {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", sig}}}}}}
                     .dump()),
         "no download for this platform (linux-x86_64)"},
        {"not a version", publish("not-semver.json", manifest("soon", url, sig)), "not a semantic version: soon"},
        {"download over http", publish("http-url.json", manifest("0.2.0", world->trusted.http("release.bin"), sig)),
         "not HTTPS"},
        {"not JSON", publish("broken.json", "{\"version\": \"0.2.0\","), "not valid JSON"},
        {"HTTP status", world->trusted.https("status/404"), "HTTP status 404"},
        {"manifest too large", world->trusted.https("big.json"), "larger than the limit of 1 MiB"},
        {"http endpoint", world->trusted.http("newer.json"), "not HTTPS"},
        {"redirect to http", world->trusted.https("redirect?to=" + world->trusted.http("newer.json")), "not HTTPS"},
        {"redirect to https", world->trusted.https("redirect?to=" + world->trusted.https("newer.json")),
         "update 0.2.0"},
        {"certificate of another authority", world->untrusted.https("newer.json"), "certificate"},
        {"server down", "https://127.0.0.1:1/latest.json", "Could not reach the update server (127.0.0.1:1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh settings, pointing only at its own endpoint.
        const auto result = up::check(world->settings(c.endpoint));
        if (c.expect.starts_with("update ")) {
            ASSERT_TRUE(result) << result.error();
            ASSERT_TRUE(*result);
            // substr(7) drops the "update " prefix, leaving the version.
            EXPECT_EQ((*result)->version, c.expect.substr(7));
            EXPECT_EQ((*result)->notes, "Faster counts");
            EXPECT_EQ((*result)->pub_date, "2026-12-01T10:00:00Z");
            EXPECT_EQ((*result)->url, url);
        } else if (c.expect == "none") {
            ASSERT_TRUE(result) << result.error();
            EXPECT_FALSE(*result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.expect), std::string::npos) << result.error();
        }
    }
}

// ---- Download, signature, installation ----------------------------------------------------------

// A fresh folder holding an "old program" to be replaced.
fs::path old_program(const std::string& name) {
    // Each case has its own folder, so the check that only the program remains is not disturbed by
    // another case.
    const fs::path folder = world->dir / "installs" / name;
    fs::create_directories(folder);
    const fs::path target = folder / "forklume";
    write_bytes(target, world->old_program);
    ::chmod(target.c_str(), 0751);
    return target;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// The plug-in's road: download, check the signature, install.
std::expected<void, std::string> update(const up::Settings& settings, const up::Release& release,
                                        const fs::path& target) {
    // The signature is verified before anything is installed; install is reached only with
    // verified bytes.
    auto bytes = up::download_verified(settings, release);
    if (!bytes) return std::unexpected(bytes.error());
    return up::install(*bytes, target);
}

TEST(UpdaterInstall, OnlyACorrectlySignedCompleteReleaseReplacesTheProgram) {
    const std::string good = world->sign("release.bin", "a");
    std::string tampered = read_bytes(world->file("release.bin.a.minisig"));
    // "\ntrusted comment: " is 18 characters, so the text goes right after the label. This changes
    // the trusted comment while leaving the signature over the file intact.
    tampered.replace(tampered.find("\ntrusted comment: ") + 18, 0, "version 9.9.9 ");

    struct Case {
        std::string name;
        std::string path;       // on the trusted server
        std::string signature;  // base64 of a signature file
        std::string expect;     // "" installs, else a part of the error
        // 256 MiB by default, far above the release's size.
        std::size_t limit = 256u << 20;
    };
    const std::vector<Case> cases = {
        {"prehashed signature", "release.bin", good, ""},
        {"signature over the file (legacy)", "release.bin", world->sign("release.bin", "a", true), ""},
        {"signature of another file", "release.bin", world->sign("other.bin", "a"), "does not match"},
        {"signature by another key", "release.bin", world->sign("release.bin", "b"), "signed with another key"},
        {"tampered trusted comment", "release.bin", base64(tampered), "trusted comment"},
        {"not a signature", "release.bin", base64("hello"), "not a minisign signature"},
        {"truncated download", "truncate/release.bin", good, "broke off"},
        {"announced length over the limit", "release.bin", good, "larger than the limit of 64 KiB", 64 << 10},
        {"endless download", "endless", good, "larger than the limit of 1 MiB", 1 << 20},
        {"download redirected to http", "redirect?to=" + world->trusted.http("release.bin"), good, "not HTTPS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Download and install read no endpoint, so any value serves.
        auto settings = world->settings("unused");
        settings.limits.package_bytes = c.limit;
        up::Release release;
        release.version = "0.2.0";
        release.url = world->trusted.https(c.path);
        release.signature = c.signature;
        const fs::path target = old_program(c.name);

        const auto result = update(settings, release, target);
        if (c.expect.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_bytes(target), world->release);
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.expect), std::string::npos) << result.error();
            EXPECT_EQ(read_bytes(target), world->old_program);
        }
        // For every case, installed or not, the mode stays 0751 and the folder holds only the
        // program, with no temporary file left behind.
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"forklume"});
    }
}

TEST(UpdaterInstall, AFolderThatCannotBeWrittenKeepsTheOldProgram) {
    const fs::path target = old_program("read-only folder");
    ::chmod(target.parent_path().c_str(), 0555);
    const int rc = test_support::in_child([&] {
        // Root ignores folder permissions, so the install runs in a child without root. Codes 2, 3
        // and 4 tell apart the ways it can go wrong.
        if (!test_support::drop_root()) return 2;
        const auto result = up::install(as_bytes(world->release), target);
        if (result) return 3;
        return result.error().find("Permission denied (os error 13)") != std::string::npos ? 0 : 4;
    });
    ::chmod(target.parent_path().c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(target), world->old_program);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"forklume"});
}

// ---- The restart -----------------------------------------------------------------------------

// forklume-updater-probe, run as a copy in a folder of its own, sets a store value without
// saving it, updates itself from the server and restarts like the process plug-in does. The
// signed release is a script that records how it was started and the store file it found.
TEST(UpdaterRestart, RunsTheInstalledProgramWithTheSameArgumentsAfterTheStoresWereSaved) {
    const fs::path folder = world->dir / "restart";
    fs::create_directories(folder / "data");
    const fs::path program = folder / "forklume";
    fs::copy_file(FORKLUME_BINARY_DIR "/tests/forklume-updater-probe", program);
    const fs::path record = folder / "record.txt";
    // The released script writes its $0 and arguments one per line, then the store file it finds,
    // into the record.
    const std::string script = "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; cat \"$XDG_DATA_HOME/com.forklume.app/settings.dat\"; } > " +
                               record.string() + "\n";
    write_bytes(world->root / "restart.sh", script);
    const std::string endpoint =
        publish("restart.json", manifest("0.2.0", world->trusted.https("restart.sh"), world->sign("restart.sh", "a")));

    // The probe gets its own data folder, the test endpoint and the test authority through the
    // environment, plus two arguments, one holding a space.
    const std::string command = "cd " + folder.string() + " && XDG_DATA_HOME=" + (folder / "data").string() + " " +
                                std::string(up::TEST_ENDPOINT_VARIABLE) + "=" + endpoint + " " +
                                std::string(up::TEST_CA_BUNDLE_VARIABLE) + "=" + world->file("ca.pem").string() +
                                " ./forklume " + world->pubkey("a") + " 'two words' last";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // The program file now holds the signed script.
    EXPECT_EQ(read_bytes(program), script);
    const std::string seen = read_bytes(record);
    // A script's $0 is the path it was started from: the executable's own.
    const std::string started = fs::canonical(program).string() + "\n" + world->pubkey("a") + "\ntwo words\nlast\n";
    ASSERT_TRUE(seen.starts_with(started)) << seen;
    // The rest of the record is the store file. It is parsed without exceptions, and the "probe"
    // value shows it was saved before the restart.
    const auto stores = nlohmann::json::parse(seen.substr(started.size()), nullptr, false);
    EXPECT_EQ(stores.value("probe", ""), "set before the restart") << seen;
}

}  // namespace
