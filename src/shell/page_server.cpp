#include "shell/page_server.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "shell/glib_util.hpp"
#include "shell/rules.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <expected>
#include <type_traits>
#include <vector>

namespace forklume_lib::shell {

namespace {

constexpr std::string_view TARGET = "forklume_lib::shell";

// In a development build, the development server's origin: the page there calls across
// origins, so every answer allows that origin (set once, before the first request).
std::string g_cross_origin;

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Finishes a request with a complete response (main thread).
void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* body,
             const std::string* policy) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    if (!g_cross_origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", g_cross_origin.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string text) {
    GBytes* body = g_bytes_new(text.data(), text.size());
    respond(request, status, content_type, body, nullptr);
    g_bytes_unref(body);
}

namespace json = platform::json;
static_assert(std::is_same_v<InvokeBody, json::Body>, "the shell hands decoded bodies on as they are");

// A body is read in pieces of this size, one per turn of the main loop.
constexpr gsize BODY_CHUNK = gsize{1} << 20;
// Bodies up to this size are decoded on the main thread (microseconds), larger ones on a worker.
constexpr gsize INLINE_DECODE_BYTES = gsize{64} << 10;

void refuse(WebKitURISchemeRequest* request, const std::string& command, int status, const std::string& text) {
    constexpr std::string_view prefix = "Refused: ";
    std::string_view why = text;
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    platform::log::warn(TARGET, "Refused page call {}: {}", command, why);
    respond_text(request, status, "application/json", dump_json(text));
}

// One page call waiting for its reply. The first answer finishes the request on the main
// thread; a call whose every reply handle is dropped unanswered is rejected then.
class PendingCall {
public:
    PendingCall(WebKitURISchemeRequest* request, std::string command)
        : request_(GObjectPtr<WebKitURISchemeRequest>::ref(request)), command_(std::move(command)) {}
    ~PendingCall() {
        if (!request_) return;
        auto request = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(request_));
        auto text = "Command " + command_ + " ended without a reply";
        run_on_main([request, text = std::move(text)] {
            platform::log::error(TARGET, "{}", text);
            respond_text(request->get(), 400, "application/json", dump_json(text));
        });
    }

    static Reply reply_for(std::shared_ptr<PendingCall> call) {
        return [call = std::move(call)](bool resolved, nlohmann::json value) {
            if (call->answered_.exchange(true)) return;
            auto body = dump_json(value);
            run_on_main([call, resolved, body = std::move(body)]() mutable {
                auto request = std::move(call->request_);
                platform::log::debug(TARGET, "Answered page call {}", call->command_);
                respond_text(request.get(), resolved ? 200 : 400, "application/json", std::move(body));
            });
        };
    }

    // The same answer as JSON text already written (the command surface writes large trees
    // straight to text, and keeps the key order of its records).
    static std::function<void(bool, std::string)> text_reply_for(std::shared_ptr<PendingCall> call) {
        return [call = std::move(call)](bool resolved, std::string body) {
            if (call->answered_.exchange(true)) return;
            run_on_main([call, resolved, body = std::move(body)]() mutable {
                auto request = std::move(call->request_);
                platform::log::debug(TARGET, "Answered page call {}", call->command_);
                respond_text(request.get(), resolved ? 200 : 400, "application/json", std::move(body));
            });
        };
    }

private:
    GObjectPtr<WebKitURISchemeRequest> request_;  // touched on the main thread only
    std::string command_;
    std::atomic<bool> answered_{false};
};

}  // namespace

struct PageServer::Incoming {
    std::string command;
    GObjectPtr<WebKitURISchemeRequest> request;
    WebKitWebView* view = nullptr;
    GObjectPtr<GInputStream> stream;  // until the body is read whole
    bool raw = false;                 // sent as application/octet-stream
    // The pieces read so far, joined where the body is decoded (a large one on a worker).
    std::vector<GBytes*> pieces;
    std::size_t size = 0;
    ~Incoming() { drop_pieces(); }
    void drop_pieces() {
        for (GBytes* piece : pieces) g_bytes_unref(piece);
        pieces.clear();
    }
    // Written once, where the body is decoded; looked at only after ready.
    std::expected<json::Body, json::BodyRefusal> body = json::Body{};
    bool ready = false;  // main thread only
};

namespace {

struct InFlight {
    std::shared_ptr<PageServer*> server;
    std::shared_ptr<PageServer::Incoming> call;
};

// Joins a call's pieces and decodes them; the pieces are given back either way.
std::expected<json::Body, json::BodyRefusal> decode_pieces(PageServer::Incoming& call) {
    std::expected<json::Body, json::BodyRefusal> body;
    try {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(call.size);
        for (GBytes* piece : call.pieces) {
            gsize n = 0;
            const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(piece, &n));
            bytes.insert(bytes.end(), p, p + n);
        }
        call.drop_pieces();
        body = json::decode_body(std::move(bytes), call.raw);
    } catch (const std::exception& e) {
        body = std::unexpected(
            json::BodyRefusal{400, std::string("Refused: the call's body could not be decoded: ") + e.what()});
    }
    call.drop_pieces();
    return body;
}

}  // namespace

PageServer::PageServer(const ShellContext& context, AppHandle app, std::function<bool(Invoke)> invoke_handler)
    : context_(context), app_(std::move(app)), invoke_handler_(std::move(invoke_handler)) {
    g_cross_origin = context_.dev_origin;
}

PageServer::~PageServer() { *alive_ = nullptr; }

void PageServer::add_plugin(std::shared_ptr<Plugin> plugin) {
    const std::string name(plugin->name());
    plugins_[name] = std::move(plugin);
}

void PageServer::register_on(WebKitWebContext* web_context) {
    const std::string scheme(SCHEME);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &PageServer::on_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void PageServer::add_view(WebKitWebView* view, std::string label) { views_[view] = std::move(label); }

void PageServer::remove_view(WebKitWebView* view) { views_.erase(view); }

void PageServer::on_request(WebKitURISchemeRequest* request, void* self) {
    auto* server = static_cast<PageServer*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string file_path = path && *path ? path : "/";
    if (auto command = command_from_call_path(file_path)) {
        server->serve_call(request, *command);
        return;
    }
    server->serve_file(request, file_path);
}

void PageServer::serve_file(WebKitURISchemeRequest* request, const std::string& requested) {
    const std::string path = requested == "/" ? "/index.html" : requested;
    auto bytes = context_.asset ? context_.asset(path) : std::nullopt;
    if (!bytes) {
        platform::log::debug(TARGET, "Not found: {}", path);
        respond_text(request, 404, "text/plain", "Not Found");
        return;
    }
    const auto type = mime_type_for(path);
    std::string policy;
    if (type == "text/html" && context_.page_policy) policy = context_.page_policy(path);
    auto* data = new std::vector<std::uint8_t>(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        data->data(), data->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, data);
    respond(request, 200, type, body, policy.empty() ? nullptr : &policy);
    g_bytes_unref(body);
}

void PageServer::serve_call(WebKitURISchemeRequest* request, const std::string& command) {
    auto refuse_call = [&](int status, const std::string& why) { refuse(request, command, status, "Refused: " + why); };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The development server's page asks before each call across origins.
    if (method && std::strcmp(method, "OPTIONS") == 0 && !context_.dev_origin.empty()) {
        respond_text(request, 204, "text/plain", "");
        return;
    }
    if (!method || std::strcmp(method, "POST") != 0) return refuse_call(405, "a page call is a POST");
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !views_.contains(view)) return refuse_call(403, "the call does not come from a window of ours");
    const char* view_uri = webkit_web_view_get_uri(view);
    if (!view_uri || !is_own_origin_uri(view_uri, context_.dev_origin))
        return refuse_call(403, "the calling page is not ours");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!origin_header_allowed(origin, context_.dev_origin))
        return refuse_call(403, std::string("foreign origin ") + origin);

    auto call = std::make_shared<Incoming>();
    call->command = command;
    call->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    call->view = view;
    const char* content_type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    call->raw = content_type && std::strcmp(content_type, "application/octet-stream") == 0;
    call->stream = GObjectPtr<GInputStream>(webkit_uri_scheme_request_get_http_body(request));
    incoming_.push_back(call);
    if (call->stream) read_next_chunk(std::move(call));
    else decode(std::move(call));
}

// Reads one piece of the body; the next read is asked for from the callback, so the main
// loop draws and handles input between pieces. Past the limit the reading stops.
void PageServer::read_next_chunk(std::shared_ptr<Incoming> call) {
    // The first piece (all of a normal call) at once; the rest of a large body when the
    // window has nothing else to do.
    const int priority = call->pieces.empty() ? G_PRIORITY_DEFAULT : G_PRIORITY_DEFAULT_IDLE;
    GInputStream* stream = call->stream.get();
    g_input_stream_read_bytes_async(
        stream, BODY_CHUNK, priority, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<InFlight> read(static_cast<InFlight*>(data));
            GError* error = nullptr;
            GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
            PageServer* server = *read->server;
            auto& call = read->call;
            if (!chunk) {
                call->body = std::unexpected(json::BodyRefusal{
                    400, std::string("Refused: the call's body could not be read: ") + (error ? error->message : "")});
                g_clear_error(&error);
                call->stream.reset();
                call->drop_pieces();
                call->ready = true;
                if (server) server->route_ready();
                return;
            }
            const gsize size = g_bytes_get_size(chunk);
            if (!server || size == 0 || call->size + size > json::MAX_BODY_BYTES) {
                const bool too_large = size != 0;
                g_bytes_unref(chunk);
                call->stream.reset();
                if (!server) return;
                if (!too_large) return server->decode(std::move(call));
                call->drop_pieces();
                call->body = std::unexpected(json::body_too_large());
                call->ready = true;
                return server->route_ready();
            }
            call->pieces.push_back(chunk);  // taken over
            call->size += size;
            server->read_next_chunk(std::move(call));
        },
        new InFlight{alive_, std::move(call)});
}

// Decodes the body; the call is routed on the main thread. A small body (every call the page
// makes but the count and export of a big selection) is decoded here at once: a worker's round
// trip would cost more than the decoding. A larger one goes to a worker of GLib's pool.
void PageServer::decode(std::shared_ptr<Incoming> call) {
    if (call->size <= INLINE_DECODE_BYTES) {
        call->body = decode_pieces(*call);
        call->ready = true;
        return route_ready();
    }
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer data) {
            std::unique_ptr<InFlight> done(static_cast<InFlight*>(data));
            done->call->ready = true;
            if (PageServer* server = *done->server) server->route_ready();
        },
        new InFlight{alive_, call});
    g_task_set_task_data(task, new std::shared_ptr<Incoming>(std::move(call)),
                         +[](gpointer p) { delete static_cast<std::shared_ptr<Incoming>*>(p); });
    g_task_run_in_thread(task, +[](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto& call = *static_cast<std::shared_ptr<Incoming>*>(data);
        call->body = decode_pieces(*call);
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
}

void PageServer::route_ready() {
    while (!incoming_.empty() && incoming_.front()->ready) {
        const auto call = std::move(incoming_.front());
        incoming_.pop_front();
        WebKitURISchemeRequest* request = call->request.get();
        // The window may have closed while the body was read.
        if (!views_.contains(call->view)) {
            refuse(request, call->command, 403, "Refused: the call does not come from a window of ours");
            continue;
        }
        if (!call->body) {
            refuse(request, call->command, call->body.error().status, call->body.error().text);
            continue;
        }
        auto pending = std::make_shared<PendingCall>(request, call->command);
        auto reply_text = PendingCall::text_reply_for(pending);
        route_call(call->command, std::move(*call->body), call->view, PendingCall::reply_for(std::move(pending)),
                   std::move(reply_text));
    }
}

void PageServer::route_call(const std::string& name, InvokeBody body, WebKitWebView* view, Reply reply,
                            std::function<void(bool, std::string)> reply_text) {
    if (auto plugin_command = split_plugin_command(name)) {
        if (!context_.allows || !context_.allows(plugin_command->plugin, plugin_command->command)) {
            reply(false, plugin_command->plugin + "." + plugin_command->command + " not allowed");
            return;
        }
        const auto plugin = plugins_.find(plugin_command->plugin);
        if (plugin == plugins_.end()) {
            reply(false, "plugin " + plugin_command->plugin + " not found");
            return;
        }
        // Every plug-in command takes an object of named arguments.
        auto* args = std::get_if<nlohmann::json>(&body);
        if (!args || !args->is_object()) {
            reply(false, fmt::format("invalid args for command `{}`: {}", name,
                                     args ? json::invalid_type(*args, "a map")
                                          : "the IPC call used a bytes payload, expected a map"));
            return;
        }
        const Reply guard = reply;
        try {
            plugin->second->call(PluginCall{plugin_command->command, std::move(*args), view, std::move(reply),
                                            plugin_command->plugin});
        } catch (const std::exception& e) {
            platform::log::error(TARGET, "Page call {} failed: {}", name, e.what());
            guard(false, name + " failed: " + e.what());
        } catch (...) {
            platform::log::error(TARGET, "Page call {} failed", name);
            guard(false, name + " failed");
        }
        return;
    }
    const auto label = views_.find(view);
    Invoke call{name, std::move(body), Window(label != views_.end() ? label->second : "main", app_), app_, reply,
                std::move(reply_text)};
    try {
        if (!invoke_handler_ || !invoke_handler_(std::move(call))) reply(false, "Command " + name + " not found");
    } catch (const std::exception& e) {
        platform::log::error(TARGET, "Page call {} failed: {}", name, e.what());
        reply(false, name + " failed: " + e.what());
    }
}

}  // namespace forklume_lib::shell
