// The assembled application context: configuration record, plugin settings, package
// information, default window icon, the permission catalogue and the failure of malformed
// built-in data.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>

#include "context/context.hpp"
#include "quillaret/deployment.hpp"

namespace {

using quillaret::context::ApplicationContext;
using quillaret::context::BuiltInData;
using quillaret::context::build_application_context;
using quillaret::context::assemble_application_context;
namespace acl_data = quillaret::context::acl_data;

// Returns the context built from an empty page table. gtest's ASSERT macros work only in functions
// that return void, so a failed build is recorded with ADD_FAILURE and the process is aborted,
// because there is no context to hand back.
ApplicationContext built() {
    auto context = build_application_context({});
    if (!context) {
        ADD_FAILURE() << context.error();
        std::abort();
    }
    return std::move(*context);
}

// Decodes standard base64 with padding into raw bytes. On bad input it returns the marker "<not
// base64>", so the caller's comparisons fail instead of the test stopping. The buffer is sized to
// the input length, which is always enough because four characters decode to at most three bytes.
std::string decode_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // A null ignore set means no character is skipped, so a newline or space inside the text is an
    // error. The end check also rejects input whose decoding stopped before the last character.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return "<not base64>";
    }
    // Trims the buffer to the decoded length; for example, 152 characters shrink to 114 bytes.
    out.resize(length);
    return out;
}

// Accepts only the 64 alphabet characters and leaves out '=', so the key must need no padding; 114
// bytes is a multiple of three, so its encoding has none.
bool is_base64_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

// Every optional setting of the record is expected unset and every list empty, apart from the
// capabilities and the packaging icons, so any setting that gains a value fails here until this
// test names it.
TEST(ApplicationContext, RecordHoldsTheBuiltInIdentityAndSettings) {
    const auto context = built();
    const auto& record = context.config;
    EXPECT_EQ(record.product_name, "quillaret");
    EXPECT_EQ(record.version, "0.1.1");
    EXPECT_EQ(record.identifier, "com.quillaret.desktop");

    EXPECT_TRUE(record.app.windows.empty());
    const auto& security = record.app.security;
    EXPECT_FALSE(security.content_security_policy);
    EXPECT_FALSE(security.development_content_security_policy);
    EXPECT_FALSE(security.keep_policy_as_given);
    EXPECT_FALSE(security.freeze_prototypes);
    EXPECT_FALSE(security.asset_protocol.enabled);
    EXPECT_TRUE(security.asset_protocol.allowed_paths.empty());
    EXPECT_EQ(security.bridge_access, quillaret::context::BridgeAccess::direct);
    // Vector equality compares element by element, so the three capabilities must also come in
    // this order.
    EXPECT_EQ(security.capabilities,
              (std::vector<std::string>{"default", "titlebar", "remote-app"}));
    EXPECT_FALSE(security.local_page_headers);
    EXPECT_FALSE(record.app.tray_icon);
    EXPECT_FALSE(record.app.folder_override);
    EXPECT_FALSE(record.app.macos_private_interfaces);
    EXPECT_FALSE(record.app.global_page_api);
    EXPECT_FALSE(record.app.gtk_application_id);

    EXPECT_EQ(record.build.frontend_folder, "../web");
    EXPECT_FALSE(record.build.development_url);
    EXPECT_FALSE(record.build.before_build_command);
    EXPECT_FALSE(record.build.features);

    EXPECT_EQ(record.packaging.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns",
                                        "icons/icon.ico"}));
    EXPECT_FALSE(context.app_icon);
    EXPECT_TRUE(context.global_page_scripts.empty());
}

TEST(ApplicationContext, PluginSettingsAreExactlyDeepLinkAndUpdater) {
    const auto context = built();
    const auto& plugins = context.config.plugins;
    // Two entries plus the two names found below means no other plugin exists.
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_TRUE(quillaret::context::has_plugin(context, "updater"));
    EXPECT_TRUE(quillaret::context::has_plugin(context, "deep-link"));
    EXPECT_FALSE(quillaret::context::has_plugin(context, "dialog"));
    // Plugin names are matched case-sensitively, so a capitalised name is not found.
    EXPECT_FALSE(quillaret::context::has_plugin(context, "Updater"));

    EXPECT_EQ(plugins.at("deep-link"),
              nlohmann::json::parse(R"({"desktop": {"schemes": ["quillaret"]}})"));

    const auto& updater = plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    // The key's content is checked in the next test; here it is copied into the expected object,
    // so the equality covers every other member exactly.
    ASSERT_TRUE(updater.contains("pubkey") && updater["pubkey"].is_string());
    nlohmann::json want = nlohmann::json::parse(R"({"windows": {"installMode": "passive"}})");
    // The single update endpoint is the deployment's manifest address, not a literal of the test.
    want["endpoints"] = nlohmann::json::array({std::string(quillaret::deployment::update_manifest)});
    want["pubkey"] = updater["pubkey"];
    EXPECT_EQ(updater, want);
    EXPECT_TRUE(std::string_view(quillaret::deployment::update_manifest).starts_with("https://"));
    EXPECT_TRUE(std::string_view(quillaret::deployment::update_manifest).ends_with("/desktop/latest.json"));
}

TEST(ApplicationContext, UpdaterKeyIsTheBase64OfAMinisignPublicKeyFile) {
    const auto context = built();
    const std::string pubkey = context.config.plugins.at("updater")["pubkey"];
    // 114 bytes form 38 groups of three, and 38 × 4 gives the 152 characters.
    ASSERT_EQ(pubkey.size(), 152u);
    for (char c : pubkey) ASSERT_TRUE(is_base64_char(c)) << pubkey;

    const std::string file = decode_base64(pubkey);
    ASSERT_EQ(file.size(), 114u);
    EXPECT_EQ(file, quillaret::deployment::updater_pubkey_file);
    // The file is two lines of 56 characters, each ended by a newline: 56 + 1 + 56 + 1 = 114.
    ASSERT_EQ(file[56], '\n');
    ASSERT_EQ(file[113], '\n');
    const std::string comment = file.substr(0, 56);
    const std::string key_line = file.substr(57, 56);
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    EXPECT_EQ(comment.find('\n'), std::string::npos);

    const std::string key = decode_base64(key_line);
    // A 56-character key line decodes to 42 bytes: the two-byte algorithm tag, the 8-byte key id
    // checked below and the 32-byte key.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment ends with the key id: its 8 bytes as a little-endian number in hex.
    char id[17];
    unsigned long long number = 0;
    // Bytes key[2] to key[9] are folded from the last to the first, so key[9] ends up most
    // significant. For example, key[2] = 0x01 with the others zero gives 1, printed as
    // "0000000000000001".
    for (int i = 7; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(key[2 + i]);
    // %016llX zero-pads to 16 upper-case hex digits; id has room for those and the terminator.
    std::snprintf(id, sizeof id, "%016llX", number);
    // The last 56 − 40 = 16 characters of the comment line are the id. They are upper-cased
    // because %X prints capitals.
    std::string tail = comment.substr(40);
    for (auto& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tail, id);
}

TEST(ApplicationContext, PackageVersionIsParsedFromTheRecord) {
    const auto context = built();
    const auto& package = context.package;
    EXPECT_EQ(package.name, "quillaret");
    EXPECT_EQ(package.package_name, "quillaret-desktop");
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 1u);
    EXPECT_EQ(package.version.patch, 1u);
    EXPECT_TRUE(package.version.pre_release.empty());
    EXPECT_TRUE(package.version.build.empty());
    // Printing the parsed version must give back the record's string, so no part is lost in
    // parsing.
    EXPECT_EQ(package.version.to_string(), context.config.version);
    EXPECT_EQ(package.authors, quillaret::deployment::maker);
    EXPECT_EQ(package.description, "Native desktop wrapper (macOS & Windows) for " +
                                       std::string(quillaret::deployment::app_origin));
}

TEST(ApplicationContext, DefaultWindowIconIsA32By32RgbaMarkInTheBrandColour) {
    const auto context = built();
    const auto& icon = context.default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto px = [&](int x, int y) {
        // Row-major, four bytes a pixel: (16, 2) starts at (2 × 32 + 16) × 4 = 320.
        const auto* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Corners are outside the rounded square; the edge midpoints are in the brand colour.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0);
    for (auto [x, y] : {std::pair{16, 2}, {2, 16}}) {
        EXPECT_EQ(px(x, y), (std::array<int, 4>{0xdf, 0x4d, 0x44, 0xff})) << x << "," << y;
    }
    std::size_t white = 0;
    std::size_t brand = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const auto p = px(x, y);
            // The comparison yields a bool, which adds 1 only on an exact four-channel match.
            white += p == std::array<int, 4>{255, 255, 255, 255};
            brand += p == std::array<int, 4>{0xdf, 0x4d, 0x44, 0xff};
        }
    }
    EXPECT_GT(white, 40u);  // the mark
    // Of the 1024 pixels, more than 300 must be exactly the brand colour and more than 40 exactly
    // white.
    EXPECT_GT(brand, 300u);
}

// The packaging icon of the same size is the same picture (ImageMagick decodes it).
TEST(ApplicationContext, PackagingIconOf32PixelsIsTheDefaultWindowIcon) {
    // QUILLARET_SOURCE_DIR is a macro supplied by the build.
    const std::string png = std::string(QUILLARET_SOURCE_DIR) + "/icons/32x32.png";
    const char* convert = "/usr/bin/convert";
    // ImageMagick is looked for only at this fixed path; without it the test is skipped, not
    // failed.
    if (std::FILE* probe = std::fopen(convert, "rb")) {
        std::fclose(probe);
    } else {
        GTEST_SKIP() << "ImageMagick is not installed";
    }
    // convert writes the picture to stdout as raw 8-bit RGBA with no header, the same layout as
    // icon.rgba.
    const std::string command = std::string(convert) + " " + png + " -depth 8 rgba:-";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Room for twice the 4096 expected bytes, so a larger picture shows up as a length mismatch
    // instead of being cut to fit.
    std::vector<std::uint8_t> pixels(8192);
    const std::size_t read = std::fread(pixels.data(), 1, pixels.size(), pipe);
    // A nonzero status from a failed conversion stops the test before any pixel is compared.
    ASSERT_EQ(::pclose(pipe), 0);
    pixels.resize(read);
    const auto context = built();
    const auto icon = context.default_window_icon.rgba;
    // The four-iterator std::equal also requires equal lengths, so exactly 4096 matching bytes
    // pass.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon.begin(), icon.end()))
        << "regenerate the icons with icons/make-icons.sh";
}

TEST(ApplicationContext, PageTableIsKeptAsHandedIn) {
    // Static storage keeps the table alive for as long as the context, which holds the caller's
    // pointer rather than a copy.
    static const std::uint8_t bytes[] = {1, 2, 3};
    static const quillaret::platform::EmbeddedPage pages[] = {{"/titlebar.html", bytes},
                                                              {"/index.html", bytes}};
    auto context = build_application_context(pages);
    ASSERT_TRUE(context) << context.error();
    // Pointer equality shows that the context refers to the handed-in array itself, with its order
    // and size.
    EXPECT_EQ(context->pages.data(), pages);
    EXPECT_EQ(context->pages.size(), 2u);
}

// The application's own permission set: derived from the page commands, allow- then deny-.
TEST(PermissionCatalogue, ApplicationSetHasAnAllowAndADenyPerPageCommand) {
    // The commands in ascending order, which is the order the set must list them in; 11 commands
    // give the 22 permissions checked below.
    const std::vector<std::string> commands = {
        "download_api_pdf", "nav_back",          "nav_forward",
        "nav_home",         "nav_reload",        "open_external_url",
        "print_current_window", "save_blob_download", "spike_log",
        "toggle_maximize_main", "toggle_sidebar"};
    // Builds a permission id from the prefix and the command, with each underscore turned into a
    // hyphen; "nav_back" with "allow-" gives "allow-nav-back".
    auto id = [](std::string prefix, std::string command) {
        for (auto& c : command) {
            if (c == '_') c = '-';
        }
        return prefix + command;
    };

    const auto context = built();
    const auto& catalogue = context.authority->catalogue;
    ASSERT_FALSE(catalogue.manifests.empty());
    // The application's own manifest must come first in the catalogue.
    EXPECT_EQ(catalogue.manifests.front().first, quillaret::context::application_manifest_key);
    const auto& set = catalogue.manifests.front().second;
    EXPECT_FALSE(set.default_set);
    EXPECT_TRUE(set.sets.empty());
    ASSERT_EQ(set.permissions.size(), 22u);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // All allow entries come first, then all deny entries in the same order. For "nav_back"
        // (index 1), allow is at 1 and deny at 1 + 11 = 12.
        const auto& allow = set.permissions[i];
        const auto& deny = set.permissions[i + commands.size()];
        EXPECT_EQ(allow.identifier, id("allow-", commands[i]));
        EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{commands[i]});
        EXPECT_TRUE(allow.commands_denied.empty());
        EXPECT_EQ(deny.identifier, id("deny-", commands[i]));
        EXPECT_TRUE(deny.commands_allowed.empty());
        EXPECT_EQ(deny.commands_denied, std::vector<std::string>{commands[i]});
        // Neither entry of a pair may carry a description or a scope.
        for (const auto* p : {&allow, &deny}) {
            EXPECT_FALSE(p->description);
            EXPECT_FALSE(p->allow_scope);
            EXPECT_FALSE(p->deny_scope);
        }
    }
}

TEST(PermissionCatalogue, PlatformManifestsFollowTheApplicationSet) {
    const auto context = built();
    const auto& catalogue = context.authority->catalogue;
    std::vector<std::string> keys;
    // The manifests are an ordered sequence of key and manifest pairs, so collecting the keys
    // checks their order as well as their membership: the application key first, the others
    // ascending.
    for (const auto& [key, manifest] : catalogue.manifests) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        std::string(quillaret::context::application_manifest_key), "core",
                        "core:app", "core:event", "core:image", "core:menu", "core:path",
                        "core:resources", "core:tray", "core:webview", "core:window",
                        "deep-link", "dialog", "opener", "updater"}));

    const auto* core = catalogue.find("core");
    ASSERT_NE(core, nullptr);
    // "core" grants nothing directly; it only bundles 9 permissions in its default set, whose
    // description is empty.
    EXPECT_TRUE(core->permissions.empty());
    ASSERT_TRUE(core->default_set);
    EXPECT_EQ(core->default_set->permissions.size(), 9u);
    EXPECT_EQ(core->default_set->description, "");

    // The cast gives both return statements the same pointer type, which lambda return-type
    // deduction requires.
    auto find = [](const quillaret::context::PermissionManifest& m, std::string_view id) {
        for (const auto& p : m.permissions) {
            if (p.identifier == id) return &p;
        }
        return static_cast<const quillaret::context::Permission*>(nullptr);
    };
    const auto* dialog = catalogue.find("dialog");
    ASSERT_NE(dialog, nullptr);
    // Both ask and confirm map onto the single command "message", so granting either grants the
    // same command.
    for (const char* ask : {"allow-ask", "allow-confirm"}) {
        const auto* p = find(*dialog, ask);
        ASSERT_NE(p, nullptr) << ask;
        EXPECT_EQ(p->commands_allowed, std::vector<std::string>{"message"});
    }
    for (const char* ask : {"deny-ask", "deny-confirm"}) {
        const auto* p = find(*dialog, ask);
        ASSERT_NE(p, nullptr) << ask;
        EXPECT_EQ(p->commands_denied, std::vector<std::string>{"message"});
    }
    const auto* opener = catalogue.find("opener");
    ASSERT_NE(opener, nullptr);
    // This permission grants no command, only a scope of four URL patterns.
    const auto* urls = find(*opener, "allow-default-urls");
    ASSERT_NE(urls, nullptr);
    EXPECT_TRUE(urls->commands_allowed.empty());
    ASSERT_TRUE(urls->allow_scope);
    EXPECT_EQ(*urls->allow_scope, nlohmann::json::parse(R"([{"url": "mailto:*"}, {"url": "tel:*"},
                                                            {"url": "http://*"}, {"url": "https://*"}])"));
    const auto* window = catalogue.find("core:window");
    ASSERT_NE(window, nullptr);
    // 2 × 79 = 158 entries.
    EXPECT_EQ(window->permissions.size(), 2u * 79u);
    const auto* drag = find(*window, "allow-start-dragging");
    ASSERT_NE(drag, nullptr);
    // The hyphens of the id are underscores in the command name, as in the application set.
    EXPECT_EQ(drag->commands_allowed, std::vector<std::string>{"start_dragging"});
}

// ---------------------------------------------------------------------------------------------
// Malformed built-in data ends assembly with an error that carries the parse error.

TEST(ApplicationContextFailure, MalformedVersionIsAnError) {
    // In order: the patch part missing, a non-numeric part, a prefix, a leading zero, an empty
    // pre-release and an empty string.
    for (const char* version : {"0.1", "0.1.x", "v0.1.1", "00.1.1", "0.1.1-", ""}) {
        // A fresh copy each round, so only the version differs from data that assembles.
        BuiltInData data = quillaret::context::built_in_data();
        data.version = version;
        const auto context = assemble_application_context({}, data);
        ASSERT_FALSE(context) << version;
        // The message quotes the bad version in backticks, followed by ": " and the parse error.
        EXPECT_TRUE(context.error().starts_with("invalid package version `" + std::string(version) + "`: "))
            << context.error();
    }
}

TEST(ApplicationContextFailure, MalformedPatternIsAnError) {
    // A case without a url builds a capability for local pages with no URL patterns; one with a
    // url builds a remote capability restricted to that pattern.
    struct Case {
        const char* webview;
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"con tent", nullptr, "invalid label pattern `con tent`"},
        {"content", "https://*.example/*", "invalid URL pattern `https://*.example/*`"},
        {"content", "no url", "invalid URL pattern `no url`"},
    };
    for (const auto& c : cases) {
        const std::string_view webviews[] = {c.webview};
        // When url is null the array holds "", but it is not passed on: the capability gets an
        // empty span instead.
        const std::string_view urls[] = {c.url == nullptr ? "" : c.url};
        const acl_data::Capability capabilities[] = {
            {"broken", c.url == nullptr ? acl_data::Pages::local : acl_data::Pages::remote,
             webviews, {}, c.url == nullptr ? std::span<const std::string_view>{} : urls}};
        const std::uint8_t first[] = {0};
        const acl_data::CommandGrants allowed[] = {{"spike_log", first}};
        // These tables replace the built-in ones for this assembly only, so this capability is the
        // only one checked.
        const acl_data::Tables tables{{}, capabilities, allowed, {}};
        BuiltInData data = quillaret::context::built_in_data();
        // data keeps only a pointer; tables lives until the end of this round, past the assembly
        // call.
        data.tables = &tables;
        const auto context = assemble_application_context({}, data);
        ASSERT_FALSE(context) << c.expected;
        // The capability name comes first, then the pattern error, for example "capability
        // `broken`: " followed by text containing "invalid URL pattern `no url`".
        EXPECT_NE(context.error().find(c.expected), std::string::npos) << context.error();
        EXPECT_TRUE(context.error().starts_with("capability `broken`: ")) << context.error();
    }
}

}  // namespace
