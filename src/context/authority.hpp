// The command authority: which page may call which native command.
//
// Every call a page makes through the command bridge is admitted only if a grant record names
// the command for the calling web view (or window) and for the origin of the page it shows.
// The records come from the capability files, resolved when the program is built; at start-up
// they are turned into the tables below and never change afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/url/url.hpp"

namespace quillaret::context {

// ---------------------------------------------------------------------------------------------
// The permission catalogue: a manifest per module, the application's own set first.

// The key of the application's own permission set; "@" never starts a module name.
inline constexpr std::string_view application_manifest_key = "@application";

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<nlohmann::json> allow_scope;
    std::optional<nlohmann::json> deny_scope;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // identifiers of permissions or sets
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::vector<Permission> permissions;  // in identifier order
    std::vector<PermissionSet> sets;      // further sets: none in this program
};

struct PermissionCatalogue {
    std::vector<std::pair<std::string, PermissionManifest>> manifests;

    const PermissionManifest* find(std::string_view key) const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Patterns

// A web-view or window label pattern, matched against the whole label: "*" matches any run of
// characters, the empty run included; every other character matches itself.
class LabelPattern {
public:
    // Fails for an empty pattern or one with a character that no label can hold (labels are
    // made of letters, digits, "-", "/", ":" and "_").
    static std::expected<LabelPattern, std::string> parse(std::string_view pattern);

    bool matches(std::string_view label) const noexcept;
    const std::string& text() const noexcept { return m_text; }

private:
    enum class Kind : std::uint8_t { exact, prefix, any, general };
    std::string m_text;
    std::string m_literal;  // exact: the label; prefix: what precedes the single final "*"
    Kind m_kind = Kind::exact;
};

// The URL pattern of remote pages, e.g. "https://app.example/*". A page matches when its
// scheme, host and port (the default port standing for an absent one) equal the pattern's,
// and its path, query and fragment match the pattern's globs. An empty path or "/" alone
// matches any path; an absent or empty query or fragment matches anything. User names and
// passwords in page URLs are not looked at: the origin decides.
class UrlPattern {
public:
    static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

    bool matches(const url::Url& page) const noexcept;
    const std::string& text() const noexcept { return m_text; }

private:
    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;  // the pattern's port or its scheme's default
    std::string m_path;                   // empty: any path
    std::string m_query;                  // empty: any query
    std::string m_fragment;               // empty: any fragment
};

// Whether the page is one of the embedded local pages (local-page scheme and host).
bool is_local_page(const url::Url& page) noexcept;

// ---------------------------------------------------------------------------------------------
// The tables

struct LocalPages {};
struct RemotePages {
    std::vector<UrlPattern> urls;
};
using PageContext = std::variant<LocalPages, RemotePages>;

struct GrantRecord {
    std::string capability;  // the capability that granted it
    PageContext pages;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint32_t> scope;  // scope reference: none in this program
};

struct CommandGrants {
    std::string key;  // "plugin:window|start_dragging", or an application command's name
    std::vector<GrantRecord> records;
};

struct CommandAuthority {
    std::vector<CommandGrants> allowed;  // in key order (bytes)
    std::vector<CommandGrants> denied;   // in key order (bytes)
    // Set: the application's own commands need grants exactly like the platform's. Unset: an
    // application command from a local page is admitted without one.
    bool application_commands_need_grants = true;
    PermissionCatalogue catalogue;

    const CommandGrants* find_allowed(std::string_view key) const noexcept;
    const CommandGrants* find_denied(std::string_view key) const noexcept;
};

// Platform commands are addressed as "plugin:<module>|<command>"; everything else is one of
// the application's own commands.
inline constexpr std::string_view platform_command_prefix = "plugin:";

// The rejection a refused call receives, e.g. "Command nav_back not allowed by ACL".
std::string refusal_text(std::string_view command);

// Whether the record admits a call from the web view or window shown; `page` is that of the
// call, `local` whether it is a local page.
bool record_admits(const GrantRecord& record, const platform::CallSite& call, bool local) noexcept;

// Admission of one call: nullopt admits it, a text refuses it with that rejection. A call from
// a web view that shows no parseable URL is refused.
std::optional<std::string> authorize(const CommandAuthority& authority,
                                     const platform::CallSite& call);

// The length of the longest command name that the authority grants: a longer name is no known
// command, and the bridge refuses it unread.
std::size_t longest_command(const CommandAuthority& authority) noexcept;

// The bridge's hook over a shared authority.
platform::Authorize make_authorize(std::shared_ptr<const CommandAuthority> authority);

}  // namespace quillaret::context
