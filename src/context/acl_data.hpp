// The shape of the tables that the capability resolver generates when the program is built:
// the permission catalogue, the resolved capabilities and the allowed-command and denial tables
// (keys in byte order, each with the capabilities that grant it, in capability order). Plain
// constants; `build_application_context` turns them into the command authority.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillaret::context::acl_data {

enum class Pages : std::uint8_t { local, remote };

struct Capability {
    std::string_view identifier;
    Pages pages = Pages::local;
    std::span<const std::string_view> webviews;  // label patterns
    std::span<const std::string_view> windows;   // label patterns
    std::span<const std::string_view> urls;      // URL patterns of remote pages
};

struct CommandGrants {
    std::string_view key;
    std::span<const std::uint8_t> capabilities;  // indices into Tables::capabilities
};

struct Permission {
    std::string_view identifier;
    bool has_description = false;
    std::string_view description;
    std::span<const std::string_view> allow;  // commands
    std::span<const std::string_view> deny;   // commands
    std::string_view allow_scope;             // JSON text, empty when none
    std::string_view deny_scope;              // JSON text, empty when none
};

struct Manifest {
    std::string_view key;
    bool has_default_set = false;
    std::string_view default_description;
    std::span<const std::string_view> default_members;
    std::span<const Permission> permissions;  // in identifier order
};

struct Tables {
    std::span<const Manifest> catalogue;  // the application's own set first
    std::span<const Capability> capabilities;
    std::span<const CommandGrants> allowed;
    std::span<const CommandGrants> denied;
};

// Defined in the generated source.
const Tables& tables() noexcept;

}  // namespace quillaret::context::acl_data
