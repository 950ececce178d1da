/*
 * Looks for a newer release through the configured endpoints, then downloads, verifies and
 * installs its archive. settings_from_config builds the Settings, and add_service stores them in
 * the application together with a new RunState. updater_for then hands out Updaters that copy
 * those settings and share that one RunState. check reads manifests and returns an Update only
 * when the release is strictly newer than the running version. download_and_install takes that
 * Update, claims the shared RunState under its mutex, and then runs fetch_and_install, which
 * downloads the archive, runs verify_archive and finally install_archive.
 */
#include "platform/updater/updater.hpp"

#include <chrono>

#include "platform/base64/base64.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/url/redact.hpp"
#include "platform/url/url.hpp"

namespace quillaret::updater {

using platform::fail;
using platform::Result;

namespace {

// Used only when no endpoint left an error to report, for example when every endpoint answered
// with a non-2xx status or the endpoint list was empty.
constexpr std::string_view no_manifest = "Could not fetch a valid release JSON from the remote";

std::string user_agent(const Settings& settings) {
    return "quillaret-desktop/" + settings.current_version + " (updater)";
}

// Builds an error message from the error's description, the address passed through redact_url_str,
// and the error's detail when there is one.
std::string describe(const http::Error& error, std::string_view url) {
    std::string text(error.description());
    text += " for url (" + url::redact_url_str(url) + ")";
    if (!error.detail.empty()) text += ": " + error.detail;
    return text;
}

// Trims the text before base64 decoding it; `what` names the value in the error message.
Result<std::string> decode_text(std::string_view text, std::string_view what) {
    std::string bytes;
    if (auto error = base64::decode(text::trim(text), bytes)) {
        return fail("the " + std::string(what) + " is not base64: " + error->message);
    }
    return bytes;
}

// A manifest is a flat object. Copying or printing a deeply nested value recurses once per
// level, so a hostile server could exhaust the stack with one: such bodies are refused while
// they are read.
constexpr int max_manifest_depth = 64;
struct TooDeep {};
// nlohmann calls this for every parse event with the current depth. Returning true keeps every
// value, while throwing aborts the parse. TooDeep is not a json exception, so check catches it
// separately.
bool refuse_deep_nesting(int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > max_manifest_depth) throw TooDeep{};
    return true;
}

// Registered once on the App; `run` is a shared_ptr so every Updater from updater_for sees the
// same installing and installed state.
struct Service {
    Settings settings;
    std::shared_ptr<RunState> run = std::make_shared<RunState>();
};

// An address that does not parse counts as not https.
bool is_https(std::string_view address) {
    auto parsed = url::Url::parse(address);
    return parsed && parsed->scheme() == "https";
}

}  // namespace

// A missing `endpoints` key leaves the list empty, which updater_for refuses later, while one
// non-string entry fails the whole section. `pubkey` is required. The program lookup is stored as
// a Result, so its error surfaces only when an installation is attempted.
Result<Settings> settings_from_config(const nlohmann::json& section, std::string current_version) {
    if (!section.is_object()) return fail("the updater settings are not an object");
    Settings settings;
    settings.current_version = std::move(current_version);
    if (const auto endpoints = section.find("endpoints"); endpoints != section.end()) {
        if (!endpoints->is_array()) return fail("the updater's `endpoints` are not a list");
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string()) return fail("an updater endpoint is not a text");
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    const auto pubkey = section.find("pubkey");
    if (pubkey == section.end() || !pubkey->is_string()) {
        return fail("the updater's `pubkey` is missing or not a text");
    }
    settings.pubkey = pubkey->get<std::string>();
    settings.program = running_program();
    return settings;
}

Result<std::optional<Update>> Updater::check() const {
    // The running version must parse before anything is fetched, because the manifest's version is
    // compared with it.
    const auto current = parse_release_version(m_settings.current_version);
    if (!current) return fail("the running version is not a semantic version: " + current.error());

    std::optional<std::string> remembered;
    std::optional<Release> release;
    // Endpoints are tried in order. Transport errors and invalid manifests are remembered, with
    // the last one winning, and the next endpoint is tried. A body that is not JSON, or that nests
    // too deeply, fails the check at once.
    for (const auto& endpoint : m_settings.endpoints) {
        http::Request request;
        request.url = fill_placeholders(endpoint, m_settings.current_version, m_settings.target);
        request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent(m_settings)}};
        request.deadline = std::chrono::minutes(2);
        request.max_body_bytes = max_manifest_bytes;
        request.ca_file = m_settings.ca_file;
        request.https_only = true;
        auto response = http::get(request);
        if (!response) {
            remembered = describe(response.error(), request.url);
            continue;
        }
        const long status = response->head.status;
        // Non-2xx statuses are skipped without replacing the remembered error.
        if (status < 200 || status > 299) continue;
        // 204 ends the whole check with nothing newer; later endpoints are not asked.
        if (status == 204) return std::nullopt;
        nlohmann::json manifest;
        try {
            manifest = nlohmann::json::parse(response->body, refuse_deep_nesting);
        } catch (const nlohmann::json::exception& error) {
            return fail("error decoding response body: " + std::string(error.what()));
        } catch (const TooDeep&) {
            return fail("error decoding response body: the JSON nests deeper than " +
                        std::to_string(max_manifest_depth) + " levels");
        }
        auto parsed = parse_manifest(manifest);
        if (!parsed) {
            remembered = parsed.error().message;
            continue;
        }
        release = std::move(*parsed);
        break;
    }
    if (!release) return fail(remembered.value_or(std::string(no_manifest)));

    // Only a strictly greater version is offered. For example, running 1.2.0 with a manifest
    // naming 1.2.0 or 1.1.9 gives none.
    if (platform::precedence(release->version, *current) != std::strong_ordering::greater) {
        return std::nullopt;
    }
    // Picks the url and signature for this target; a failure is passed through as it is.
    auto source = download_source(*release, m_settings.target);
    if (!source) return std::unexpected(source.error());
    return Update{release->version_text, m_settings.current_version, std::move(source->url),
                  std::move(source->signature), release->version};
}

// Decodes and parses the key, then the signature, then verifies the archive. When the trusted
// comment names a version, that version must parse and equal `version`. A comment without a
// version skips that step.
Result<void> verify_archive(std::string_view archive, std::string_view pubkey,
                            std::string_view signature, const platform::Version& version) {
    auto key_text = decode_text(pubkey, "configured public key");
    if (!key_text) return std::unexpected(key_text.error());
    auto key = minisign::parse_public_key(*key_text);
    if (!key) return fail("the configured public key is invalid: " + key.error());
    auto signature_text = decode_text(signature, "update's signature");
    if (!signature_text) return std::unexpected(signature_text.error());
    auto parsed = minisign::parse_signature(*signature_text);
    if (!parsed) return fail("the update's signature is invalid: " + parsed.error());
    auto comment = minisign::verify(archive, *key, *parsed);
    if (!comment) return fail("the update's signature does not verify: " + comment.error());
    if (const auto named = minisign::trusted_comment_version(*comment)) {
        const auto signed_version = parse_release_version(*named);
        if (!signed_version || *signed_version != version) {
            return fail("the signature was made for version " + *named + ", not " +
                        version.to_string() + "; the update may have been tampered with");
        }
    }
    return {};
}

Result<Installation> Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                                   const FinishedCallback& on_finished) const {
    {
        // The lock is held only to test and claim the run, then released before the long download.
        // Concurrent callers therefore get already_running instead of blocking.
        std::lock_guard lock(m_run->mutex);
        // For example, if 1.3.0 was installed earlier in this run, an update to 1.3.0 or 1.2.5
        // returns already_installed with installed_text "1.3.0".
        if (m_run->installed &&
            platform::precedence(update.parsed_version, *m_run->installed) != std::strong_ordering::greater) {
            return Installation{Installation::Outcome::already_installed, m_run->installed_text};
        }
        if (m_run->installing) return Installation{Installation::Outcome::already_running, {}};
        m_run->installing = true;
    }
    // Runs without the lock.
    auto installed = fetch_and_install(update, on_chunk, on_finished);
    std::lock_guard lock(m_run->mutex);
    // Reset on failure as well as success, so a failed installation can be tried again.
    m_run->installing = false;
    if (!installed) return std::unexpected(installed.error());
    m_run->installed = update.parsed_version;
    m_run->installed_text = update.version;
    return Installation{Installation::Outcome::installed, update.version};
}

// Refuses non-https addresses and unusable program folders before any byte is fetched.
Result<void> Updater::fetch_and_install(const Update& update, const ChunkCallback& on_chunk,
                                        const FinishedCallback& on_finished) const {
    // The signature proves the archive, not that it is the newest: over plain http anyone on
    // the way could hand out an older signed release as this one.
    if (!is_https(update.download_url)) {
        return fail("the update's download address is not https: " + url::redact_url_str(update.download_url));
    }
    // Whether the update may go in at all is known before anything is fetched.
    if (!m_settings.program) return std::unexpected(m_settings.program.error());
    const ProgramLocation& program = *m_settings.program;
    if (auto usable = check_program_folder(program); !usable) return usable;

    std::string archive;
    // Bytes already reported to on_chunk. on_progress gives cumulative counts, so each chunk is
    // the difference: 4096 then 10240 yields calls with 4096 and 6144. A count that does not grow
    // yields no call.
    std::uint64_t reported = 0;
    std::optional<long> refused_status;
    http::Request request;
    request.url = update.download_url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent(m_settings)}};
    request.deadline = std::chrono::hours(1);
    request.max_body_bytes = max_archive_bytes;
    request.ca_file = m_settings.ca_file;
    request.https_only = true;
    // The status is known before the first byte of the body; a refused download reads no body.
    request.on_head = [&](const http::Head& head) {
        // Returning false for a non-2xx status stops the request before the body is read.
        if (head.status >= 200 && head.status <= 299) return true;
        refused_status = head.status;
        return false;
    };
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        if (received > reported) on_chunk(static_cast<std::size_t>(received - reported), total);
        reported = received;
    };
    request.on_body = [&](std::string_view chunk) {
        // The whole archive is held in memory, bounded by max_body_bytes.
        archive.append(chunk);
        return true;
    };
    auto response = http::get(request);
    // Checked before `response`, so a refused status is reported as a status rather than as a
    // transport error.
    if (refused_status) {
        return fail("Download request failed with status: " + std::to_string(*refused_status) + " " +
                    std::string(http::reason_phrase(*refused_status)));
    }
    if (!response) {
        // Size overruns get their own message naming the limit.
        if (response.error().kind == http::ErrorKind::body_too_large) {
            return fail("the update is larger than " + std::to_string(max_archive_bytes) + " bytes");
        }
        return fail(describe(response.error(), request.url));
    }
    // Runs before verification, so a finished download can still fail below.
    on_finished();

    // Verifying against update.parsed_version ties the signature's trusted comment to the version
    // being installed.
    if (auto verified = verify_archive(archive, m_settings.pubkey, update.signature, update.parsed_version);
        !verified) {
        return verified;
    }
    return install_archive(archive, program);
}

void add_service(platform::App& app, Settings settings) {
    // The Service's default member gives this registration a fresh RunState.
    app.manage<Service>(Service{std::move(settings)});
}

Result<Updater> updater_for(const platform::App& app) {
    const Service* service = app.try_state<Service>();
    if (service == nullptr) return fail("the updater service is not registered");
    // An empty endpoint list is refused here rather than during check.
    if (service->settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
    // Each Updater gets its own copy of the settings but shares the service's RunState.
    return Updater(service->settings, service->run);
}

}  // namespace quillaret::updater
