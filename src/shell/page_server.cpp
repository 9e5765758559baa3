#include "shell/page_server.hpp"

#include "platform/log/log.hpp"
#include "shell/glib_util.hpp"
#include "shell/rules.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace forklume_lib::shell {

namespace {

constexpr std::string_view TARGET = "forklume_lib::shell";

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
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string text) {
    GBytes* body = g_bytes_new(text.data(), text.size());
    respond(request, status, content_type, body, nullptr);
    g_bytes_unref(body);
}

// Reads a request's whole body (main thread; the body is already in memory).
std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
    std::vector<std::uint8_t> bytes;
    GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    if (!stream) return bytes;
    std::uint8_t chunk[16384];
    for (;;) {
        const gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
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

PageServer::PageServer(const ShellContext& context, AppHandle app, std::function<bool(Invoke)> invoke_handler)
    : context_(context), app_(std::move(app)), invoke_handler_(std::move(invoke_handler)) {}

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
    auto refuse = [&](int status, const std::string& why) {
        platform::log::warn(TARGET, "Refused page call {}: {}", command, why);
        respond_text(request, status, "application/json", dump_json("Refused: " + why));
    };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) return refuse(405, "a page call is a POST");
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!view || !views_.contains(view)) return refuse(403, "the call does not come from a window of ours");
    const char* view_uri = webkit_web_view_get_uri(view);
    if (!view_uri || !is_own_origin_uri(view_uri)) return refuse(403, "the calling page is not ours");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!origin_header_allowed(origin)) return refuse(403, std::string("foreign origin ") + origin);

    auto bytes = read_body(request);
    const char* content_type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    InvokeBody body;
    if (content_type && std::strcmp(content_type, "application/octet-stream") == 0) {
        body = std::move(bytes);
    } else if (bytes.empty()) {
        body = nlohmann::json::object();
    } else {
        auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (parsed.is_discarded()) return refuse(400, "the call's body is not JSON");
        body = std::move(parsed);
    }
    auto pending = std::make_shared<PendingCall>(request, command);
    auto reply_text = PendingCall::text_reply_for(pending);
    route_call(command, std::move(body), view, PendingCall::reply_for(std::move(pending)), std::move(reply_text));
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
        auto* json = std::get_if<nlohmann::json>(&body);
        plugin->second->call(PluginCall{plugin_command->command, json ? std::move(*json) : nlohmann::json::object(),
                                        view, std::move(reply)});
        return;
    }
    const auto label = views_.find(view);
    Invoke call{name, std::move(body), Window(label != views_.end() ? label->second : "main", app_), app_, reply,
                std::move(reply_text)};
    if (!invoke_handler_ || !invoke_handler_(std::move(call))) reply(false, "Command " + name + " not found");
}

}  // namespace forklume_lib::shell
