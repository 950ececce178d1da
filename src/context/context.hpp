// The application context: every setting of the program, compiled in and assembled once at
// start-up by `build_application_context`, before the application is built. Nothing here is
// read from disk or the environment and nothing changes while the program runs; the context
// is read-only and may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/acl_data.hpp"
#include "context/authority.hpp"
#include "platform/platform.hpp"
#include "platform/semver.hpp"

namespace quillaret::context {

// ---------------------------------------------------------------------------------------------
// Configuration record

struct AssetProtocolSettings {
    bool enabled = false;
    std::vector<std::string> allowed_paths;
};

// How pages reach the command bridge: directly, or through an isolating frame.
enum class BridgeAccess : std::uint8_t { direct, isolated };

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_content_security_policy;
    // Whether the platform must leave a policy exactly as given instead of adding its own
    // entries to it.
    bool keep_policy_as_given = false;
    bool freeze_prototypes = false;
    AssetProtocolSettings asset_protocol;
    BridgeAccess bridge_access = BridgeAccess::direct;
    std::vector<std::string> capabilities;  // identifiers, in force in this order
    std::optional<std::map<std::string, std::string>> local_page_headers;
};

struct ApplicationSection {
    std::vector<platform::WindowConfig> windows;  // created by the platform at start: none
    SecuritySettings security;
    std::optional<std::filesystem::path> tray_icon;
    std::optional<std::filesystem::path> folder_override;
    bool macos_private_interfaces = false;
    bool global_page_api = false;
    std::optional<std::string> gtk_application_id;
};

struct BuildSection {
    std::string frontend_folder;  // relative to the folder of the build configuration
    std::optional<std::string> development_url;
    std::optional<std::string> before_development_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_packaging_command;
    std::optional<std::string> runner;
    std::optional<std::vector<std::string>> features;
    std::vector<std::string> extra_watch_folders;
};

struct PackagingSection {
    std::vector<std::string> icons;
};

// Plugin service name -> its settings.
using PluginSettings = std::map<std::string, nlohmann::json, std::less<>>;

struct ConfigurationRecord {
    std::string product_name;
    std::string version;
    std::string identifier;
    ApplicationSection app;
    BuildSection build;
    PackagingSection packaging;
    PluginSettings plugins;
};

// ---------------------------------------------------------------------------------------------
// Package information, icons, the context

struct PackageInfo {
    std::string name;
    platform::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // row by row, 4 bytes a pixel
};

struct ApplicationContext {
    ConfigurationRecord config;
    platform::PageTable pages;
    std::optional<WindowIcon> app_icon;
    WindowIcon default_window_icon;
    PackageInfo package;
    std::shared_ptr<const CommandAuthority> authority;
    std::vector<std::string> global_page_scripts;
};

// The built-in data that can be malformed: the version text and the resolved capability
// tables (their label and URL patterns are parsed at assembly).
struct BuiltInData {
    std::string_view version;
    const acl_data::Tables* tables = nullptr;
};

// What the program carries.
BuiltInData built_in_data() noexcept;

// Assembles the context from the program's own built-in data and takes the page table. The
// error carries the parse error's description; the caller reports that creating the context
// failed and ends the process with status 101.
std::expected<ApplicationContext, std::string> build_application_context(platform::PageTable pages);

// The same from given built-in data, so that malformed values can be exercised.
std::expected<ApplicationContext, std::string> assemble_application_context(
    platform::PageTable pages, const BuiltInData& data);

// Whether the plugin settings have an entry for `key` ("updater", "deep-link").
bool has_plugin(const ApplicationContext& context, std::string_view key);

// The command bridge's admission hook over the context's authority; it keeps the authority
// alive on its own.
platform::Authorize authorizer(const ApplicationContext& context);

}  // namespace quillaret::context
