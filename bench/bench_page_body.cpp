// A large page call in the real web view: how long the window's main loop stalls while the
// shell takes a ~60 MB body (the paths of 200,000 files with long names), and how long the
// call takes from the page's fetch to its reply.
//
// Ours: the page server (body read in 1 MiB pieces on the main loop, decoded on a worker).
// Peer, in the same run and the same web context: a scheme handler that does what a plain
// handler does, the whole body read and parsed by nlohmann::json on the main thread before
// the reply. The stall is the longest gap between two ticks of a 1 ms main-loop timer while
// the call is in flight. Runs alternate; medians are compared.
//
// Usage (under a display; bench/page_body.sh starts Xvfb): bench_page_body [RUNS]
#include "shell/glib_util.hpp"
#include "shell/page_server.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace forklume_lib;

namespace {

// Posts the body once loaded; the reply's status and text end up in the title.
constexpr std::string_view PAGE = R"(<script>
const paths = Array.from({length: 200000}, (_, i) =>
  '/home/someone/projects/a-rather-long-workspace-name/packages/some-package/src/components/deeply/nested/folder/' +
  'component-with-a-long-name-' + i + '.tsx');
const body = JSON.stringify({paths, treeOption: 'include'});
document.title = 'size:' + body.length;
setTimeout(() => fetch('/ipc/count', {method: 'POST', headers: {'Content-Type': 'application/json'}, body})
  .then((r) => r.text().then((t) => { document.title = 'done:' + r.status + ' ' + t; }),
        (e) => { document.title = 'done:error ' + e; }), 200);
</script>)";

struct Stall {
    gint64 last = 0;
    gint64 longest = 0;
};

gboolean tick(gpointer data) {
    auto* s = static_cast<Stall*>(data);
    const gint64 now = g_get_monotonic_time();
    if (s->last) s->longest = std::max(s->longest, now - s->last);
    s->last = now;
    return G_SOURCE_CONTINUE;
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& type, const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The peer: everything on the main thread, as a handler that reads and parses in place does.
void peer_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path != "/ipc/count") return respond(request, 200, "text/html", std::string(PAGE));
    std::vector<std::uint8_t> bytes;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    std::uint8_t chunk[16384];
    for (gssize n; stream && (n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (stream) g_object_unref(stream);
    const auto body = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    respond(request, 200, "application/json", std::to_string(body.is_object() ? body["paths"].size() : 0));
}

// Loads url in view and runs the main loop until the call is answered; answers the longest
// stall and the call's time (from the page's size line to its reply) in milliseconds.
std::pair<double, double> run_once(WebKitWebView* view, const std::string& url) {
    webkit_web_view_load_uri(view, url.c_str());
    Stall stall;
    guint timer = 0;
    gint64 start = 0;
    const gint64 give_up = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    std::string title;
    while (g_get_monotonic_time() < give_up) {
        g_main_context_iteration(nullptr, TRUE);
        const char* t = webkit_web_view_get_title(view);
        title = t ? t : "";
        if (!timer && g_str_has_prefix(title.c_str(), "size:")) {
            start = g_get_monotonic_time();
            timer = g_timeout_add(1, tick, &stall);
        }
        if (timer && g_str_has_prefix(title.c_str(), "done:")) break;
    }
    const gint64 end = g_get_monotonic_time();
    if (timer) g_source_remove(timer);
    if (!g_str_has_prefix(title.c_str(), "done:200 200000")) {
        std::fprintf(stderr, "bench_page_body: %s answered %s\n", url.c_str(), title.c_str());
        std::exit(1);
    }
    webkit_web_view_load_uri(view, "about:blank");
    return {stall.longest / 1000.0, (end - start) / 1000.0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "bench_page_body: no display\n");
        return 1;
    }
    shell::mark_main_thread();
    shell::ShellContext context;
    context.asset = [](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
        if (path != "/index.html") return std::nullopt;
        return std::vector<std::uint8_t>(PAGE.begin(), PAGE.end());
    };
    // As the program's dispatcher does, the handler hands the call to a worker at once.
    shell::PageServer server(context, AppHandle{}, [](Invoke call) {
        std::thread([call = std::move(call)] {
            const auto& body = std::get<nlohmann::json>(call.body);
            call.reply(true, body.is_object() ? body["paths"].size() : 0);
        }).detach();
        return true;
    });
    WebKitWebContext* web_context = webkit_web_context_new();
    server.register_on(web_context);
    webkit_web_context_register_uri_scheme(web_context, "fkpeer", peer_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          "fkpeer");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
    g_object_ref_sink(view);
    server.add_view(view, "main");

    std::vector<double> our_stall, peer_stall, our_time, peer_time;
    std::printf("run  ours: stall / call   peer: stall / call   (ms)\n");
    for (int i = 0; i < runs; ++i) {
        const auto [os, ot] = run_once(view, "forklume://localhost/index.html");
        const auto [ps, pt] = run_once(view, "fkpeer://localhost/index.html");
        our_stall.push_back(os), our_time.push_back(ot), peer_stall.push_back(ps), peer_time.push_back(pt);
        std::printf("%3d  %8.1f / %6.1f   %8.1f / %6.1f\n", i + 1, os, ot, ps, pt);
    }
    std::printf("median longest stall: ours %.1f ms, peer %.1f ms, ratio %.3f\n", median(our_stall),
                median(peer_stall), median(our_stall) / median(peer_stall));
    std::printf("median call time:     ours %.1f ms, peer %.1f ms, ratio %.3f\n", median(our_time),
                median(peer_time), median(our_time) / median(peer_time));
    g_object_unref(view);
    g_object_unref(web_context);
}
