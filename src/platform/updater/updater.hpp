// The updater service: asks the update server for a newer version, downloads it, verifies its
// minisign signature against the configured key and installs it in place of the program.
//
// The service is registered on the application once, from the configuration's updater
// settings; `updater_for` then gives an updater for each check. Checks run on the task runtime
// and block their own thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/semver.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/manifest.hpp"

namespace quillaret::updater {

// The largest manifest and the largest archive that are read; the archive is held in memory.
inline constexpr std::uint64_t max_manifest_bytes = 1ULL << 20;
inline constexpr std::uint64_t max_archive_bytes = 512ULL << 20;

struct Settings {
    std::vector<std::string> endpoints;  // manifest addresses, tried in order
    std::string pubkey;                  // base64 of the text of a minisign public-key file
    std::string current_version;
    Target target = this_target();
    // The program folder that updates go into, found once at start, before an installation
    // can rename the running executable; the error when it could not be found.
    platform::Result<ProgramLocation> program = platform::fail("the program folder was not looked up");
    // A PEM file of authorities to trust instead of the system's; empty: the system's.
    std::filesystem::path ca_file;
};

// Settings from the configuration's updater section and the running version; the program
// folder is the running program's.
platform::Result<Settings> settings_from_config(const nlohmann::json& section,
                                                std::string current_version);

struct Update {
    std::string version;  // the new version, as the manifest gave it without leading "v"
    std::string current_version;
    std::string download_url;
    std::string signature;  // base64 of the text of a minisign signature file
    platform::Version parsed_version;
};

// Per received chunk: its length and the announced total, if the server sent one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;

// What the checks of one run know about installations: every updater of the run shares it.
struct RunState {
    std::mutex mutex;
    bool installing = false;
    std::optional<platform::Version> installed;  // the newest version installed in this run
    std::string installed_text;
};

// How a download-and-install request ended when it did not fail.
struct Installation {
    enum class Outcome {
        installed,          // downloaded, verified and installed now
        already_installed,  // this run installed this version (or a newer one) before
        already_running,    // another check of this run is installing an update
    };
    Outcome outcome = Outcome::installed;
    std::string version;  // the version installed, now or before
};

class Updater {
public:
    explicit Updater(Settings settings, std::shared_ptr<RunState> run = std::make_shared<RunState>())
        : m_settings(std::move(settings)), m_run(std::move(run)) {}

    // None when the server has nothing newer than the running version.
    platform::Result<std::optional<Update>> check() const;

    // Downloads, verifies and installs `update`. The chunk callback runs for every chunk, the
    // finished callback once the last has arrived, before verification. Nothing is fetched when
    // this run installed that version already, while another installation of the run is going
    // on, when the download address is not https or when the program folder is not an
    // installed one this user may update.
    platform::Result<Installation> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                                        const FinishedCallback& on_finished) const;

    const Settings& settings() const noexcept { return m_settings; }

private:
    platform::Result<void> fetch_and_install(const Update& update, const ChunkCallback& on_chunk,
                                             const FinishedCallback& on_finished) const;

    Settings m_settings;
    std::shared_ptr<RunState> m_run;
};

// Checks `archive` against `signature` (base64 of a signature file) under `pubkey` (base64 of a
// public-key file), including the version a trusted comment names.
platform::Result<void> verify_archive(std::string_view archive, std::string_view pubkey,
                                      std::string_view signature, const platform::Version& version);

// Registers the service on the application.
void add_service(platform::App& app, Settings settings);

// An updater from the registered service's settings.
platform::Result<Updater> updater_for(const platform::App& app);

}  // namespace quillaret::updater
