// forklume-invoke: a development tool that runs the program's commands without a window.
//
//   forklume-invoke [OPTIONS] NAME 'PAYLOAD'   one call; prints its reply as JSON; exit 0 when
//                                              resolved, 1 when rejected
//   forklume-invoke [OPTIONS] --calls FILE     one call per line, NAME<TAB>PAYLOAD ("-" reads
//                                              standard input), all dispatched at once; prints
//                                              one JSON line per reply in finishing order:
//                                              {"call":N,"command":...,"resolved":...,"reply":...}
//                                              exit 0 when all resolved, 1 otherwise
//   forklume-invoke [OPTIONS] --in-turn --calls FILE
//                                              the same, each call sent once the previous one
//                                              is answered; the time from the first call to
//                                              the last reply goes to standard error
// Options:
//   --listen SECONDS    stay that long after the last reply; print every emitted event as
//                       {"event":NAME,"payload":...} on a line of its own
//   --bytes             send the payload as raw bytes instead of JSON
//   --serve-clipboard SECONDS
//                       after a resolved copy to the clipboard, keep serving the selection
//                       until another program takes it, at most this long (default 30)
//
// The start-up hook runs first (the token cache is loaded from the store files under
// XDG_DATA_HOME, and the background save runs while the tool does); at the end every open
// store file is written once more, as at the program's exit. Log lines go to standard error
// so that standard output holds only replies and events; FORKLUME_LOG and NO_COLOR apply.
// Exit status 3: a call was answered more than once.
#include "lib/headless.hpp"
#include "lib/lib.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/json/json.hpp"
#include "platform/kvstore/kvstore.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace forklume_lib;

namespace {

std::mutex g_out_mutex;

void print_line(const std::string& line) {
    // One fwrite for the whole line: the services print status lines on the same stream
    // from other threads, and stdio keeps each call whole, not a sequence of calls.
    const std::string text = line + "\n";
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

template <class J>
std::string dump(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "forklume-invoke: %s\n"
                 "usage: forklume-invoke [--listen SECONDS] [--bytes] [--serve-clipboard SECONDS] NAME 'PAYLOAD'\n"
                 "       forklume-invoke [--listen SECONDS] [--bytes] [--serve-clipboard SECONDS] [--in-turn] --calls FILE\n",
                 why.c_str());
    std::exit(2);
}

double seconds_arg(const std::string& option, const char* value) {
    if (!value) usage(option + " needs a number of seconds");
    char* end = nullptr;
    const double s = std::strtod(value, &end);
    if (!end || *end || s < 0) usage(option + " needs a number of seconds, not " + value);
    return s;
}

struct Call {
    std::string command;
    std::string payload;
};

// The payload as the shell delivers it, through the same decoder: parsed JSON or raw bytes.
// A body the window would refuse is refused with the same text before any command sees it.
std::expected<InvokeBody, std::string> body_of(const std::string& payload, bool bytes) {
    auto body = platform::json::decode_body(std::vector<std::uint8_t>(payload.begin(), payload.end()), bytes);
    if (!body) return std::unexpected(std::move(body.error().text));
    return std::move(*body);
}

std::vector<Call> read_calls(const std::string& file) {
    std::ifstream in;
    std::istream* stream = &std::cin;
    if (file != "-") {
        in.open(file);
        if (!in) usage("cannot read " + file);
        stream = &in;
    }
    std::vector<Call> calls;
    for (std::string line; std::getline(*stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            calls.push_back({line, "{}"});
        else
            calls.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return calls;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<double> listen;
    double serve_clipboard = 30;
    bool bytes = false;
    bool in_turn = false;
    std::optional<std::string> calls_file;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--listen") {
            listen = seconds_arg(a, i + 1 < argc ? argv[++i] : nullptr);
        } else if (a == "--serve-clipboard") {
            serve_clipboard = seconds_arg(a, i + 1 < argc ? argv[++i] : nullptr);
        } else if (a == "--bytes") {
            bytes = true;
        } else if (a == "--in-turn") {
            in_turn = true;
        } else if (a == "--calls") {
            if (i + 1 >= argc) usage("--calls needs a file");
            calls_file = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage("runs the program's commands without a window");
        } else {
            positional.push_back(a);
        }
    }

    std::vector<Call> calls;
    if (calls_file) {
        if (!positional.empty()) usage("--calls takes no NAME or PAYLOAD");
        calls = read_calls(*calls_file);
    } else {
        if (positional.empty() || positional.size() > 2) usage("give NAME and PAYLOAD");
        calls.push_back({positional[0], positional.size() == 2 ? positional[1] : "{}"});
    }

    platform::log::Config log_config;
    if (const char* v = std::getenv(platform::log::FILTER_VARIABLE)) log_config.filter = std::string(v);
    if (const char* v = std::getenv("NO_COLOR")) log_config.no_color = std::string(v);
    log_config.out_fd = 2;
    platform::log::install(std::move(log_config));

    const bool print_events = listen.has_value();
    int status = 0;
    {
        HeadlessShell shell(assemble_shell(), [print_events](const ListenerEventSink::Event& e) {
            if (!print_events) return;
            nlohmann::ordered_json line;
            line["event"] = e.name;
            line["payload"] = e.payload;
            print_line(dump(line));
        });
        if (auto started = shell.start(); !started) {
            std::fprintf(stderr, "forklume-invoke: %s\n", started.error().c_str());
            return 101;
        }

        std::mutex m;
        std::condition_variable done;
        std::size_t answered = 0;
        bool all_resolved = true, twice = false, copied = false;
        std::vector<std::atomic<int>> replies(calls.size());
        const auto first_sent = std::chrono::steady_clock::now();

        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& c = calls[i];
            auto on_reply = [&, i](Reply r) {
                if (replies[i].fetch_add(1) > 0) {
                    std::fprintf(stderr, "forklume-invoke: call %zu (%s) was answered more than once\n", i + 1,
                                 calls[i].command.c_str());
                    std::lock_guard lock(m);
                    twice = true;
                    return;
                }
                if (calls_file) {
                    nlohmann::ordered_json head;
                    head["call"] = i + 1;
                    head["command"] = calls[i].command;
                    head["resolved"] = r.resolved;
                    auto line = dump(head);
                    line.pop_back();  // the closing brace
                    print_line(line + ",\"reply\":" + r.json + "}");
                } else {
                    print_line(r.json);
                }
                std::lock_guard lock(m);
                if (!r.resolved) all_resolved = false;
                if (r.resolved && calls[i].command == "copy_files_with_tree_to_clipboard") copied = true;
                ++answered;
                done.notify_all();
            };
            auto body = body_of(c.payload, bytes);
            if (!body) {
                on_reply(Reply{false, dump(nlohmann::ordered_json(body.error()))});
                continue;
            }
            shell.invoke(c.command, std::move(*body), on_reply);
            if (in_turn) {
                std::unique_lock lock(m);
                done.wait(lock, [&] { return answered == i + 1; });
            }
        }
        {
            std::unique_lock lock(m);
            done.wait(lock, [&] { return answered == calls.size(); });
        }
        if (in_turn) {
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - first_sent;
            std::fprintf(stderr, "forklume-invoke: %zu calls answered in turn in %.1f ms\n", calls.size(), took.count());
        }
        if (listen) std::this_thread::sleep_for(std::chrono::duration<double>(*listen));
        if (copied)
            platform::clipboard::serve_until_taken(std::chrono::milliseconds(static_cast<long>(serve_clipboard * 1000)));
        std::lock_guard lock(m);
        status = twice ? 3 : all_resolved ? 0 : 1;
    }
    // What the shell does when its event loop ends.
    platform::kvstore::save_all_at_exit();
    return status;
}
