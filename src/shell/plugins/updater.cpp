// The updater plug-in: the page's "plugin:updater|..." calls on platform/updater.
//
//   check                 no options. Answers null when no newer release is published, else
//                         the update: { rid, currentVersion, version, date, body, rawJson }
//                         (body: the manifest's notes, or null; date: its pub_date, or null;
//                         rid: the number that names this update in the calls below).
//   download              { rid } downloads the update and checks its signature against the
//                         packaged key; answers null. Nothing is written to disk.
//   install               { rid } installs an update that download has checked; answers null.
//   download_and_install  { rid } both in one call; answers null once the new executable is
//                         in place.
// A call without rid takes the update of the latest check that found one. One download or
// installation runs at a time; a second is refused while it runs.
//
// Progress of a download reaches the page as the event "updater-download-progress", with the
// payload { rid, event: "Started", data: { contentLength } } (contentLength null when the
// server announces none), then { rid, event: "Progress", data: { chunkLength } } for every
// 256 KiB or so received, and { rid, event: "Finished", data: {} } once the signature has held.
//
// The work runs on a thread of its own; the call is answered from there.
#include "platform/log/log.hpp"
#include "platform/updater/updater.hpp"
#include "shell/plugin.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace forklume_lib::shell {

namespace {

namespace up = platform::updater;

constexpr std::string_view TARGET = "forklume_lib::shell";
constexpr std::string_view PROGRESS_EVENT = "updater-download-progress";
constexpr std::size_t PROGRESS_STEP = 256 * 1024;

struct Update {
    std::int64_t rid = 0;
    up::Release release;
    std::optional<std::vector<std::uint8_t>> verified;  // the downloaded bytes, once their signature held
};

class UpdaterPlugin final : public Plugin {
public:
    explicit UpdaterPlugin(ShellServices& services)
        : services_(services),
          settings_(up::settings_from(services.updater_endpoints, services.updater_pubkey, services.version)) {
        // Recorded before anything can replace the executable.
        (void)up::executable_path();
    }

    std::string_view name() const override { return "updater"; }

    void call(PluginCall call) override {
        const auto& c = call.command;
        if (c == "check") return std::thread([this, call] { check(call); }).detach();
        if (c != "download" && c != "install" && c != "download_and_install")
            return call.reject("updater." + c + " is not a command of the updater");
        auto found = find(call);
        if (!found) return call.reject(found.error());
        auto update = std::move(*found);
        if (!update) return call.reject("There is no such update; check for updates again");
        if (busy_.exchange(true)) return call.reject("An update is already being downloaded or installed");
        std::thread([this, call, update] {
            const bool fetch = call.command != "install";
            const bool put = call.command != "download";
            auto result = fetch ? download(*update) : std::expected<void, std::string>();
            if (result && put) result = install(*update);
            busy_ = false;
            if (result) call.resolve(nullptr);
            else call.reject(result.error());
        }).detach();
    }

private:
    void check(const PluginCall& call) {
        auto found = up::check(settings_);
        if (!found) return call.reject(found.error());
        if (!*found) return call.resolve(nullptr);
        auto update = std::make_shared<Update>();
        update->release = std::move(**found);
        {
            std::lock_guard lock(mutex_);
            update->rid = next_rid_++;
            updates_[update->rid] = update;
            latest_ = update;
        }
        const auto& r = update->release;
        call.resolve({{"rid", update->rid},
                      {"currentVersion", settings_.current_version},
                      {"version", r.version},
                      {"date", r.pub_date ? nlohmann::json(*r.pub_date) : nlohmann::json()},
                      {"body", r.notes ? nlohmann::json(*r.notes) : nlohmann::json()},
                      {"rawJson", r.raw}});
    }

    // The update named by the call's rid (absent or null: the latest), null for none; a rid
    // that is no integer rejects the call.
    std::expected<std::shared_ptr<Update>, std::string> find(const PluginCall& call) {
        std::lock_guard lock(mutex_);
        const auto member = call.args.find("rid");
        if (member == call.args.end() || member->is_null()) return latest_;
        const auto rid = call.integer("rid");
        if (!rid) return std::unexpected(rid.error());
        const auto it = updates_.find(*rid);
        return it == updates_.end() ? nullptr : it->second;
    }

    void progress(const Update& update, std::string_view event, nlohmann::ordered_json data) {
        (void)services_.app.emit(PROGRESS_EVENT, {{"rid", update.rid}, {"event", event}, {"data", std::move(data)}});
    }

    std::expected<void, std::string> download(Update& update) {
        std::size_t pending = 0;
        up::Progress progress{
            [&](std::optional<std::uint64_t> length) {
                this->progress(update, "Started",
                               {{"contentLength", length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json()}});
            },
            [&](std::size_t chunk) {
                pending += chunk;
                if (pending < PROGRESS_STEP) return;
                this->progress(update, "Progress", {{"chunkLength", pending}});
                pending = 0;
            }};
        auto bytes = up::download_verified(settings_, update.release, progress);
        if (pending) this->progress(update, "Progress", {{"chunkLength", pending}});
        if (!bytes) return std::unexpected(bytes.error());
        this->progress(update, "Finished", nlohmann::ordered_json::object());
        update.verified = std::move(*bytes);
        return {};
    }

    std::expected<void, std::string> install(Update& update) {
        if (!update.verified) return std::unexpected("The update has not been downloaded yet");
        auto result = up::install(*update.verified, up::executable_path());
        if (!result) return result;
        platform::log::info(TARGET, "Update {} installed as {}", update.release.version, up::executable_path().string());
        update.verified.reset();
        return result;
    }

    ShellServices& services_;
    const up::Settings settings_;
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<Update>> updates_;
    std::shared_ptr<Update> latest_;
    std::int64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin(ShellServices& services) {
    return std::make_unique<UpdaterPlugin>(services);
}

}  // namespace forklume_lib::shell
