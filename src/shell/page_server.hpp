// The page's side of the shell on the "forklume" URI scheme: serves the packaged files
// (HTML with its Content-Security-Policy header) and takes the page's calls, POSTs to
// "/ipc/<command>". A call is accepted only from one of our own views showing our own
// origin, with no foreign Origin header; a plug-in call ("plugin:NAME|command") is checked
// against the permission set, other calls go to the invoke handler on the main thread.
// A call's body is read from its stream in chunks on the main loop (so a large one does not
// stop the window), refused above the body limit, and decoded on a worker thread by the
// JSON module's decoder; calls are routed in the order they came.
// The reply may come from any thread; the request is always finished on the main thread.
#pragma once

#include "app/shell.hpp"
#include "shell/context.hpp"
#include "shell/plugin.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace forklume_lib::shell {

class PageServer {
public:
    PageServer(const ShellContext& context, AppHandle app, std::function<bool(Invoke)> invoke_handler);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    void add_plugin(std::shared_ptr<Plugin> plugin);
    // Registers the scheme on the context as secure and CORS-enabled.
    void register_on(WebKitWebContext* web_context);
    // Our views: only they may call. label names the window that holds the view.
    void add_view(WebKitWebView* view, std::string label);
    void remove_view(WebKitWebView* view);

    // Routes one accepted call (main thread). Whatever a plug-in or the handler throws
    // rejects the call; the process goes on.
    void route_call(const std::string& name, InvokeBody body, WebKitWebView* view, Reply reply,
                    std::function<void(bool, std::string)> reply_text = {});

    struct Incoming;  // a call whose body is being read or decoded

private:
    static void on_request(WebKitURISchemeRequest* request, void* self);
    void serve_file(WebKitURISchemeRequest* request, const std::string& path);
    void serve_call(WebKitURISchemeRequest* request, const std::string& command);
    void read_next_chunk(std::shared_ptr<Incoming> call);
    void decode(std::shared_ptr<Incoming> call);
    // Routes the calls at the front of the queue whose body is decoded (or refused).
    void route_ready();

    const ShellContext& context_;
    AppHandle app_;
    std::function<bool(Invoke)> invoke_handler_;
    std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
    std::map<WebKitWebView*, std::string> views_;
    std::deque<std::shared_ptr<Incoming>> incoming_;  // in arrival order, main thread only
    // Read by the callbacks of reads and decodes in flight: null once the server is gone.
    std::shared_ptr<PageServer*> alive_ = std::make_shared<PageServer*>(this);
};

}  // namespace forklume_lib::shell
