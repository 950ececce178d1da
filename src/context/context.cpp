/*
 * Turns the tables generated at build time into the application context the platform starts with.
 * assemble_application_context builds the configuration record, parses the package version and
 * converts the permission catalogue. It then resolves each capability into a grant record with
 * parsed label and URL patterns, and expands the allowed and denied command tables by copying the
 * records their capability indices point at. A malformed version, scope, pattern or index stops
 * the build with a text that names it. Compile-time checks guard the updater key and the manifest
 * address, and the key travels base64-encoded in the updater plugin's configuration.
 */
#include "context/context.hpp"

#include <array>
#include <utility>

#include "context/icon.hpp"
#include "quillaret/deployment.hpp"

#ifndef QUILLARET_PACKAGE_VERSION
#error "QUILLARET_PACKAGE_VERSION must name the package version"
#endif

namespace quillaret::context {
namespace {

// Used as the version in configuration_record; assemble_application_context replaces it with the
// version it is given.
constexpr std::string_view package_version = QUILLARET_PACKAGE_VERSION;

// ---------------------------------------------------------------------------------------------
// The updater's public key: the text of a minisign public-key file, two lines of 56
// characters each ended by a line feed, carried in standard base64 (152 characters). The
// configure step makes this text from the deployment's key file, whatever its comment says
// (cmake/UpdaterKey.cmake); the checks below only guard that form.

constexpr std::string_view pubkey_file = deployment::updater_pubkey_file;

constexpr bool well_formed_pubkey_file(std::string_view text) {
    // 114 characters make two lines of 56 characters, each ended by a line feed at offsets 56 and
    // 113.
    if (text.size() != 114 || text[56] != '\n' || text[113] != '\n') return false;
    if (!text.starts_with("untrusted comment: ")) return false;
    // Offsets 40 to 55, the last 16 characters of the comment line, must be hexadecimal digits in
    // either case.
    for (std::size_t i = 56 - 16; i < 56; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // The key line, base64 of 42 bytes beginning with the Ed25519 tag "Ed" ("RW" encoded).
    return text.substr(57, 2) == "RW";
}
// The check runs at compile time, so a badly formed key file fails the build rather than the first
// update check.
static_assert(well_formed_pubkey_file(pubkey_file),
              "the configured updater key must be two lines of 56 characters each: a comment "
              "line ending with the 16-digit key id, and the key");
// The manifest address must use https; the updater endpoint below is built from it.
static_assert(deployment::update_manifest.starts_with("https://"),
              "QUILLARET_UPDATE_MANIFEST must be an https address");

template <std::size_t N>
constexpr std::array<char, (N + 2) / 3 * 4> base64(std::string_view in) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<char, (N + 2) / 3 * 4> out{};
    std::size_t o = 0;
    for (std::size_t i = 0; i < N; i += 3) {
        // Positions past the end read as zero, so the last group can be packed; the padding below
        // hides their bits.
        const auto byte = [&](std::size_t k) -> std::uint32_t {
            return k < N ? static_cast<unsigned char>(in[k]) : 0u;
        };
        // Three bytes are packed big-endian into 24 bits, then split into four 6-bit indices into
        // the alphabet.
        const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        // With one byte left (i + 1 == N) both last characters are "="; with two left only the
        // last one is. 114 is a multiple of three, so the key needs no padding.
        out[o++] = i + 1 < N ? alphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < N ? alphabet[v & 63] : '=';
    }
    return out;
}

constexpr auto pubkey_base64 = base64<pubkey_file.size()>(pubkey_file);
static_assert(pubkey_base64.size() == 152);

// ---------------------------------------------------------------------------------------------

ConfigurationRecord configuration_record() {
    ConfigurationRecord record;
    record.product_name = "quillaret";
    // Overwritten by assemble_application_context with the version from its built-in data.
    record.version = std::string(package_version);
    record.identifier = "com.quillaret.desktop";

    // No content security policy anywhere, no prototype freezing, no asset scheme, pages talk
    // to the bridge directly, no global page API: the pages are ours or the web application's,
    // and the capabilities decide what each may call.
    record.app.security.capabilities = {"default", "titlebar", "remote-app"};

    record.build.frontend_folder = "../web";

    record.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.icns", "icons/icon.ico"};

    using nlohmann::json;
    // Plugin configurations are JSON objects stored under the plugin's key, which is what
    // has_plugin looks up.
    json deep_link = json::object();
    deep_link["desktop"] = json::object({{"schemes", json::array({"quillaret"})}});
    record.plugins.emplace("deep-link", std::move(deep_link));

    json updater = json::object();
    updater["endpoints"] = json::array({std::string(deployment::update_manifest)});
    // The updater receives the base64 text of the whole key file, comment line included, not the
    // key line alone.
    updater["pubkey"] = std::string(pubkey_base64.data(), pubkey_base64.size());
    updater["windows"] = json::object({{"installMode", "passive"}});
    record.plugins.emplace("updater", std::move(updater));
    return record;
}

std::expected<std::optional<nlohmann::json>, std::string> scope_json(std::string_view text) {
    // An empty scope text means no scope, not an error.
    if (text.empty()) return std::optional<nlohmann::json>{};
    // Parsed without exceptions: malformed JSON yields a discarded value, which becomes an error
    // text quoting the scope.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("malformed permission scope " + std::string(text));
    return std::optional<nlohmann::json>(std::move(parsed));
}

std::expected<PermissionCatalogue, std::string> catalogue_from(const acl_data::Tables& tables) {
    PermissionCatalogue catalogue;
    // Manifests are appended in table order, so the application's own set stays first.
    catalogue.manifests.reserve(tables.catalogue.size());
    for (const auto& m : tables.catalogue) {
        PermissionManifest manifest;
        if (m.has_default_set) {
            // A default set always takes the identifier "default"; without has_default_set the
            // manifest has none.
            manifest.default_set = PermissionSet{
                "default", std::string(m.default_description),
                std::vector<std::string>(m.default_members.begin(), m.default_members.end())};
        }
        manifest.permissions.reserve(m.permissions.size());
        for (const auto& p : m.permissions) {
            Permission permission;
            permission.identifier = std::string(p.identifier);
            if (p.has_description) permission.description = std::string(p.description);
            permission.commands_allowed.assign(p.allow.begin(), p.allow.end());
            permission.commands_denied.assign(p.deny.begin(), p.deny.end());
            // The first malformed scope in any permission aborts the whole catalogue.
            auto allow_scope = scope_json(p.allow_scope);
            if (!allow_scope) return std::unexpected(allow_scope.error());
            auto deny_scope = scope_json(p.deny_scope);
            if (!deny_scope) return std::unexpected(deny_scope.error());
            permission.allow_scope = std::move(*allow_scope);
            permission.deny_scope = std::move(*deny_scope);
            manifest.permissions.push_back(std::move(permission));
        }
        catalogue.manifests.emplace_back(std::string(m.key), std::move(manifest));
    }
    return catalogue;
}

// One capability's context and label patterns, parsed; each record it grants is a copy.
std::expected<GrantRecord, std::string> resolve_capability(const acl_data::Capability& c) {
    const auto in_capability = [&](std::string error) {
        return std::unexpected("capability `" + std::string(c.identifier) + "`: " + error);
    };
    GrantRecord record;
    // The record is built once per capability; grants_from copies it into every command the
    // capability grants.
    record.capability = std::string(c.identifier);
    for (auto text : c.webviews) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern) return in_capability(pattern.error());
        record.webviews.push_back(std::move(*pattern));
    }
    for (auto text : c.windows) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern) return in_capability(pattern.error());
        record.windows.push_back(std::move(*pattern));
    }
    // A local capability ignores any URLs it lists; a remote capability with no URLs gets an empty
    // list, which record_admits never matches.
    if (c.pages == acl_data::Pages::local) {
        record.pages = LocalPages{};
    } else {
        RemotePages remote;
        for (auto text : c.urls) {
            auto pattern = UrlPattern::parse(text);
            if (!pattern) return in_capability(pattern.error());
            remote.urls.push_back(std::move(*pattern));
        }
        record.pages = std::move(remote);
    }
    return record;
}

std::expected<std::vector<CommandGrants>, std::string> grants_from(
    std::span<const acl_data::CommandGrants> table, const std::vector<GrantRecord>& resolved) {
    std::vector<CommandGrants> out;
    out.reserve(table.size());
    for (const auto& entry : table) {
        // Keys are copied in table order; find_key's binary search relies on the generated tables
        // already being in byte order.
        CommandGrants grants{std::string(entry.key), {}};
        grants.records.reserve(entry.capabilities.size());
        for (auto index : entry.capabilities) {
            // Indices are bytes into the capability list; an index at or past the resolved count
            // stops the build and names the command.
            if (index >= resolved.size()) {
                return std::unexpected("command `" + std::string(entry.key) +
                                       "` refers to an unknown capability");
            }
            grants.records.push_back(resolved[index]);
        }
        out.push_back(std::move(grants));
    }
    return out;
}

}  // namespace

// Pairs the compiled-in version with the generated tables; build_application_context passes this
// to assemble_application_context, which can also be called with other data.
BuiltInData built_in_data() noexcept { return {package_version, &acl_data::tables()}; }

std::expected<ApplicationContext, std::string> build_application_context(
    platform::PageTable pages) {
    return assemble_application_context(pages, built_in_data());
}

std::expected<ApplicationContext, std::string> assemble_application_context(
    platform::PageTable pages, const BuiltInData& data) {
    // 1. The configuration record.
    ConfigurationRecord config = configuration_record();
    // The version from data replaces the compiled-in default.
    config.version = std::string(data.version);

    // 2. The page table, kept as handed in.

    // 3. Package information, the version parsed.
    auto version = platform::parse_version(data.version);
    // A version the platform parser rejects stops the build before any table is read.
    if (!version) {
        return std::unexpected("invalid package version `" + std::string(data.version) +
                               "`: " + version.error());
    }
    PackageInfo package{
        "quillaret",
        std::move(*version),
        std::string(deployment::maker),
        "Native desktop wrapper (macOS & Windows) for " + std::string(deployment::app_origin),
        "quillaret-desktop",
    };

    // 4. The permission catalogue.
    const acl_data::Tables& tables = *data.tables;
    // Shared, so the context and every bridge hook made by authorizer hold the same authority.
    auto authority = std::make_shared<CommandAuthority>();
    auto catalogue = catalogue_from(tables);
    if (!catalogue) return std::unexpected(catalogue.error());
    authority->catalogue = std::move(*catalogue);

    // 5. The capabilities, their patterns parsed.
    std::vector<GrantRecord> resolved;
    resolved.reserve(tables.capabilities.size());
    // Capabilities are resolved in table order, so position i in resolved matches index i in the
    // command tables.
    for (const auto& capability : tables.capabilities) {
        auto record = resolve_capability(capability);
        if (!record) return std::unexpected(record.error());
        resolved.push_back(std::move(*record));
    }

    // 6. The command authority.
    auto allowed = grants_from(tables.allowed, resolved);
    if (!allowed) return std::unexpected(allowed.error());
    auto denied = grants_from(tables.denied, resolved);
    if (!denied) return std::unexpected(denied.error());
    authority->allowed = std::move(*allowed);
    authority->denied = std::move(*denied);
    // Set explicitly, so even local pages need an allowed grant for the application's own
    // commands.
    authority->application_commands_need_grants = true;

    // 7. The context.
    const auto icon = icon::default_window_icon();
    return ApplicationContext{
        std::move(config),
        pages,
        std::nullopt,
        WindowIcon{icon::default_window_icon_size, icon::default_window_icon_size, icon},
        std::move(package),
        std::move(authority),
        {},
    };
}

// Looks the key up in the configuration record's plugin map; configuration_record adds "deep-link"
// and "updater".
bool has_plugin(const ApplicationContext& context, std::string_view key) {
    return context.config.plugins.find(key) != context.config.plugins.end();
}

// Each hook shares ownership of the context's authority, so the hook stays valid after the context
// is gone.
platform::Authorize authorizer(const ApplicationContext& context) {
    return make_authorize(context.authority);
}

}  // namespace quillaret::context
