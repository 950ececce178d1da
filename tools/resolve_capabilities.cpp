// Resolves the capability files against the permission catalogue when the program is built and
// writes the result as constant tables (see src/context/acl_data.hpp).
//
// The catalogue is the application's own permission set, derived from the page-command list
// (an allow- and a deny- permission per command), followed by the platform's manifests. A
// manifest file:
//
//   { "module": "core:window",
//     "commands": [...],          each gets "allow-<command>" and "deny-<command>" ("_" -> "-")
//     "default": [...] | null,    members of the module's default set
//     "permissions": [...] }      further permissions: {"identifier", "description"?,
//                                 "allow"?: [commands], "deny"?: [commands], "scope"?: {...}}
//
// A capability file:
//
//   { "identifier": "...", "description": "...",
//     "webviews": [label patterns], "windows": [label patterns],
//     "pages": {"local": true} | {"remote": [URL patterns]},   "{app_origin}" is replaced
//     "permissions": ["allow-x", "core:window:allow-y", "core:default", ...] }
//
// The resolved tables are then held against an expectation file that states the whole
// allowed-command table (keys in order, the capabilities behind each key's records), the
// catalogue's shape and the capabilities' contexts. Any difference fails the build, so the
// table the program carries cannot drift from what was decided.
//
//   quillaret_resolve_capabilities --app-origin ORIGIN --expected FILE --output FILE
//       --manifests FILE... --capabilities FILE...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/page_commands.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view application_module = "@application";
constexpr std::string_view app_origin_placeholder = "{app_origin}";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) { throw Failure(message); }

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<json> allow_scope;
    std::optional<json> deny_scope;
};

struct Manifest {
    std::string key;
    std::vector<std::string> commands;
    std::optional<std::vector<std::string>> default_members;
    std::map<std::string, Permission> permissions;  // by identifier
};

struct Capability {
    std::string identifier;
    std::vector<std::string> webviews;
    std::vector<std::string> windows;
    bool local = true;
    std::vector<std::string> urls;  // placeholders not yet replaced
    std::vector<std::string> permissions;
    std::string file;
};

std::string kebab(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        fail(path + ": " + e.what());
    }
}

void only_keys(const json& object, std::initializer_list<std::string_view> allowed,
               const std::string& where) {
    if (!object.is_object()) fail(where + ": expected an object");
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            fail(where + ": unknown key \"" + key + "\"");
        }
    }
}

std::vector<std::string> string_list(const json& value, const std::string& where) {
    if (!value.is_array()) fail(where + ": expected a list of texts");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) fail(where + ": expected a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string text(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key) || !object[key].is_string()) {
        fail(where + ": \"" + key + "\" must be a text");
    }
    return object[key].get<std::string>();
}

void add_permission(Manifest& manifest, Permission permission, const std::string& where) {
    const std::string id = permission.identifier;
    if (!manifest.permissions.emplace(id, std::move(permission)).second) {
        fail(where + ": permission \"" + id + "\" is defined twice");
    }
}

void add_command_permissions(Manifest& manifest, const std::string& where) {
    for (const auto& command : manifest.commands) {
        add_permission(manifest, {"allow-" + kebab(command), {}, {command}, {}, {}, {}}, where);
        add_permission(manifest, {"deny-" + kebab(command), {}, {}, {command}, {}, {}}, where);
    }
}

Manifest application_manifest() {
    Manifest manifest;
    manifest.key = std::string(application_module);
    for (auto name : quillaret::context::page_commands) manifest.commands.emplace_back(name);
    std::sort(manifest.commands.begin(), manifest.commands.end());
    if (std::adjacent_find(manifest.commands.begin(), manifest.commands.end()) !=
        manifest.commands.end()) {
        fail("the page-command list names a command twice");
    }
    add_command_permissions(manifest, "page commands");
    return manifest;
}

Manifest load_manifest(const std::string& path) {
    const json doc = read_json(path);
    only_keys(doc, {"module", "commands", "default", "permissions"}, path);
    Manifest manifest;
    manifest.key = text(doc, "module", path);
    if (manifest.key.empty() || manifest.key.front() == '@') fail(path + ": invalid module key");
    manifest.commands = string_list(doc.value("commands", json::array()), path + ": commands");
    std::set<std::string> unique(manifest.commands.begin(), manifest.commands.end());
    if (unique.size() != manifest.commands.size()) fail(path + ": a command is listed twice");
    if (doc.contains("default") && !doc["default"].is_null()) {
        manifest.default_members = string_list(doc["default"], path + ": default");
    }
    add_command_permissions(manifest, path);
    for (const auto& item : doc.value("permissions", json::array())) {
        only_keys(item, {"identifier", "description", "allow", "deny", "scope"},
                  path + ": permission");
        Permission permission;
        permission.identifier = text(item, "identifier", path + ": permission");
        const std::string where = path + ": permission " + permission.identifier;
        if (permission.identifier == "default") fail(where + ": \"default\" names the set");
        if (item.contains("description")) permission.description = text(item, "description", where);
        permission.allow = string_list(item.value("allow", json::array()), where);
        permission.deny = string_list(item.value("deny", json::array()), where);
        for (const auto* list : {&permission.allow, &permission.deny}) {
            for (const auto& command : *list) {
                if (!unique.contains(command)) {
                    fail(where + ": names \"" + command + "\", which the module does not have");
                }
            }
        }
        if (item.contains("scope")) {
            only_keys(item["scope"], {"allow", "deny"}, where + ": scope");
            if (item["scope"].contains("allow")) permission.allow_scope = item["scope"]["allow"];
            if (item["scope"].contains("deny")) permission.deny_scope = item["scope"]["deny"];
        }
        add_permission(manifest, std::move(permission), path);
    }
    return manifest;
}

Capability load_capability(const std::string& path) {
    const json doc = read_json(path);
    only_keys(doc, {"identifier", "description", "webviews", "windows", "pages", "permissions"},
              path);
    Capability capability;
    capability.file = path;
    capability.identifier = text(doc, "identifier", path);
    capability.webviews = string_list(doc.value("webviews", json::array()), path + ": webviews");
    capability.windows = string_list(doc.value("windows", json::array()), path + ": windows");
    if (capability.webviews.empty() && capability.windows.empty()) {
        fail(path + ": a capability must name web views or windows");
    }
    if (!doc.contains("pages")) fail(path + ": \"pages\" is missing");
    const json& pages = doc["pages"];
    only_keys(pages, {"local", "remote"}, path + ": pages");
    if (pages.size() != 1) fail(path + ": \"pages\" must be either local or remote");
    if (pages.contains("local")) {
        if (pages["local"] != true) fail(path + ": \"local\" must be true");
        capability.local = true;
    } else {
        capability.local = false;
        capability.urls = string_list(pages["remote"], path + ": remote");
        if (capability.urls.empty()) fail(path + ": remote pages need at least one URL pattern");
    }
    capability.permissions = string_list(doc["permissions"], path + ": permissions");
    return capability;
}

// The catalogue: the application's own set first, then the platform's in key order.
struct Catalogue {
    std::vector<Manifest> manifests;

    const Manifest* find(std::string_view key) const {
        for (const auto& m : manifests) {
            if (m.key == key) return &m;
        }
        return nullptr;
    }
};

// The command key of a module's command as pages address it.
std::string command_key(std::string_view module, std::string_view command) {
    if (module == application_module) return std::string(command);
    std::string_view short_module = module;
    if (short_module.starts_with("core:")) short_module.remove_prefix(5);
    return "plugin:" + std::string(short_module) + "|" + std::string(command);
}

struct Resolver {
    const Catalogue& catalogue;
    // key -> capability indices, one per capability, in capability order.
    std::map<std::string, std::vector<std::uint8_t>> allowed;
    std::map<std::string, std::vector<std::uint8_t>> denied;

    static void add(std::map<std::string, std::vector<std::uint8_t>>& table,
                    const std::string& key, std::uint8_t capability) {
        auto& records = table[key];
        if (records.empty() || records.back() != capability) records.push_back(capability);
    }

    // `reference` is "id" (in `module`) or "module:id"; "default" names the module's set.
    void expand(const std::string& reference, std::string_view module, std::uint8_t capability,
                const std::string& where, std::vector<std::string>& stack) {
        std::string target_module(module);
        std::string id = reference;
        if (const auto colon = reference.rfind(':'); colon != std::string::npos) {
            target_module = reference.substr(0, colon);
            id = reference.substr(colon + 1);
        }
        const Manifest* manifest = catalogue.find(target_module);
        if (manifest == nullptr) {
            fail(where + ": \"" + reference + "\" names the unknown module \"" + target_module +
                 "\"");
        }
        const std::string full = target_module + ":" + id;
        if (std::find(stack.begin(), stack.end(), full) != stack.end()) {
            fail(where + ": permission set \"" + full + "\" includes itself");
        }
        if (id == "default") {
            if (!manifest->default_members) {
                fail(where + ": module \"" + target_module + "\" has no default set");
            }
            stack.push_back(full);
            for (const auto& member : *manifest->default_members) {
                expand(member, target_module, capability, where + " -> " + full, stack);
            }
            stack.pop_back();
            return;
        }
        const auto found = manifest->permissions.find(id);
        if (found == manifest->permissions.end()) {
            fail(where + ": unknown permission \"" + reference + "\"");
        }
        const Permission& permission = found->second;
        if (permission.allow_scope || permission.deny_scope) {
            // The authority the program carries has no scope tables.
            fail(where + ": \"" + reference + "\" carries a scope, which this program's " +
                 "command authority does not support");
        }
        for (const auto& command : permission.allow) {
            add(allowed, command_key(target_module, command), capability);
        }
        for (const auto& command : permission.deny) {
            add(denied, command_key(target_module, command), capability);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// The expectation

struct Mismatches {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
};

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return "[" + out + "]";
}

std::vector<std::string> capability_names(const std::vector<std::uint8_t>& indices,
                                          const std::vector<Capability>& capabilities) {
    std::vector<std::string> out;
    for (auto index : indices) out.push_back(capabilities[index].identifier);
    return out;
}

void compare_table(const json& expected, const std::map<std::string, std::vector<std::uint8_t>>& actual,
                   const std::vector<Capability>& capabilities, const std::string& name,
                   Mismatches& out) {
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    for (const auto& row : expected) {
        if (!row.is_array() || row.size() != 2 || !row[0].is_string()) {
            fail("expectation: malformed row in \"" + name + "\"");
        }
        want.emplace_back(row[0].get<std::string>(), string_list(row[1], "expectation"));
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> have;
    for (const auto& [key, indices] : actual) have.emplace_back(key, capability_names(indices, capabilities));

    std::map<std::string, std::vector<std::string>> want_map(want.begin(), want.end());
    std::map<std::string, std::vector<std::string>> have_map(have.begin(), have.end());
    for (const auto& [key, caps] : want) {
        const auto it = have_map.find(key);
        if (it == have_map.end()) {
            out.add(name + ": missing key " + key + " (expected records of " + join(caps) + ")");
        } else if (it->second != caps) {
            out.add(name + ": key " + key + " has records of " + join(it->second) +
                    ", expected " + join(caps));
        }
    }
    for (const auto& [key, caps] : have) {
        if (!want_map.contains(key)) {
            out.add(name + ": unexpected key " + key + " (records of " + join(caps) + ")");
        }
    }
    if (out.lines.empty()) {
        std::vector<std::string> want_keys;
        for (const auto& row : want) want_keys.push_back(row.first);
        std::vector<std::string> have_keys;
        for (const auto& row : have) have_keys.push_back(row.first);
        if (want_keys != have_keys) out.add(name + ": the keys stand in another order");
    }
    if (want.size() != have.size()) {
        out.add(name + ": " + std::to_string(have.size()) + " keys, expected " +
                std::to_string(want.size()));
    }
}

void check_expectation(const json& expected, const Catalogue& catalogue,
                       const std::vector<Capability>& capabilities, const Resolver& resolved,
                       Mismatches& out) {
    only_keys(expected, {"capabilities", "catalogue", "records", "allowed", "denied"},
              "expectation");

    // Capabilities: identifiers in order, contexts and label patterns.
    const json& caps = expected["capabilities"];
    if (caps.size() != capabilities.size()) {
        out.add("capabilities: " + std::to_string(capabilities.size()) + " resolved, expected " +
                std::to_string(caps.size()));
    }
    for (std::size_t i = 0; i < std::min(caps.size(), capabilities.size()); ++i) {
        const Capability& c = capabilities[i];
        const json& e = caps[i];
        if (e["identifier"] != c.identifier) {
            out.add("capability " + std::to_string(i) + " is \"" + c.identifier +
                    "\", expected " + e["identifier"].dump());
            continue;
        }
        json pages = c.local ? json{{"local", true}} : json{{"remote", c.urls}};
        if (e["pages"] != pages) {
            out.add("capability " + c.identifier + ": pages " + pages.dump() + ", expected " +
                    e["pages"].dump());
        }
        if (e["webviews"] != json(c.webviews)) {
            out.add("capability " + c.identifier + ": web views " + json(c.webviews).dump() +
                    ", expected " + e["webviews"].dump());
        }
        if (e["windows"] != json(c.windows)) {
            out.add("capability " + c.identifier + ": windows " + json(c.windows).dump() +
                    ", expected " + e["windows"].dump());
        }
    }

    // Catalogue shape.
    const json& cat = expected["catalogue"];
    if (cat.size() != catalogue.manifests.size()) {
        out.add("catalogue: " + std::to_string(catalogue.manifests.size()) +
                " manifests, expected " + std::to_string(cat.size()));
    }
    for (std::size_t i = 0; i < std::min(cat.size(), catalogue.manifests.size()); ++i) {
        const Manifest& m = catalogue.manifests[i];
        const json& e = cat[i];
        json have = {{"module", m.key},
                     {"commands", m.commands.size()},
                     {"permissions", m.permissions.size()},
                     {"default_members", m.default_members
                                             ? json(m.default_members->size())
                                             : json(nullptr)}};
        if (have != e) out.add("catalogue entry " + have.dump() + ", expected " + e.dump());
    }

    // Record counts per capability.
    std::map<std::string, std::size_t> counts;
    for (const auto& [key, indices] : resolved.allowed) {
        for (auto index : indices) ++counts[capabilities[index].identifier];
    }
    for (const auto& [id, count] : expected["records"].items()) {
        if (counts[id] != count.get<std::size_t>()) {
            out.add("capability " + id + " grants " + std::to_string(counts[id]) +
                    " records, expected " + count.dump());
        }
    }

    compare_table(expected["allowed"], resolved.allowed, capabilities, "allowed-command table",
                  out);
    compare_table(expected["denied"], resolved.denied, capabilities, "denial table", out);
}

// ---------------------------------------------------------------------------------------------
// Output

std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Pools identical lists so that each is emitted once.
class Pool {
public:
    std::string strings(const std::vector<std::string>& items) {
        if (items.empty()) return "{}";
        std::string body;
        for (const auto& item : items) body += (body.empty() ? "" : ", ") + literal(item);
        return name("constexpr std::string_view " , "[] = {" + body + "};");
    }
    std::string indices(const std::vector<std::uint8_t>& items) {
        if (items.empty()) return "{}";
        std::string body;
        for (auto item : items) body += (body.empty() ? "" : ", ") + std::to_string(item);
        return name("constexpr std::uint8_t ", "[] = {" + body + "};");
    }
    const std::string& declarations() const { return m_declarations; }

private:
    std::string name(const std::string& head, const std::string& tail) {
        const auto found = m_seen.find(head + tail);
        if (found != m_seen.end()) return found->second;
        const std::string id = "list" + std::to_string(m_seen.size());
        m_seen.emplace(head + tail, id);
        m_declarations += head + id + tail + "\n";
        return id;
    }
    std::map<std::string, std::string> m_seen;
    std::string m_declarations;
};

std::string generate(const Catalogue& catalogue, const std::vector<Capability>& capabilities,
                     const Resolver& resolved, const std::string& app_origin) {
    Pool pool;
    std::ostringstream body;

    std::size_t manifest_index = 0;
    std::ostringstream manifests;
    for (const auto& m : catalogue.manifests) {
        const std::string perms = "permissions" + std::to_string(manifest_index++);
        if (!m.permissions.empty()) body << "constexpr Permission " << perms << "[] = {\n";
        for (const auto& [id, p] : m.permissions) {
            body << "    {" << literal(id) << ", " << (p.description ? "true" : "false") << ", "
                 << literal(p.description.value_or("")) << ", " << pool.strings(p.allow)
                 << ", " << pool.strings(p.deny) << ", "
                 << literal(p.allow_scope ? p.allow_scope->dump() : "") << ", "
                 << literal(p.deny_scope ? p.deny_scope->dump() : "") << "},\n";
        }
        if (!m.permissions.empty()) body << "};\n";
        manifests << "    {" << literal(m.key) << ", " << (m.default_members ? "true" : "false")
                  << ", \"\", "
                  << pool.strings(m.default_members.value_or(std::vector<std::string>{}))
                  << ", " << (m.permissions.empty() ? "{}" : perms) << "},\n";
    }
    body << "constexpr Manifest manifests[] = {\n" << manifests.str() << "};\n";

    body << "constexpr Capability capabilities[] = {\n";
    for (const auto& c : capabilities) {
        std::vector<std::string> urls;
        for (std::string url : c.urls) {
            for (auto at = url.find(app_origin_placeholder); at != std::string::npos;
                 at = url.find(app_origin_placeholder, at + app_origin.size())) {
                url.replace(at, app_origin_placeholder.size(), app_origin);
            }
            urls.push_back(url);
        }
        body << "    {" << literal(c.identifier) << ", "
             << (c.local ? "Pages::local" : "Pages::remote") << ", "
             << pool.strings(c.webviews) << ", " << pool.strings(c.windows) << ", "
             << pool.strings(urls) << "},\n";
    }
    body << "};\n";

    auto table = [&](const char* name, const std::map<std::string, std::vector<std::uint8_t>>& t) {
        if (t.empty()) return;
        body << "constexpr CommandGrants " << name << "[] = {\n";
        for (const auto& [key, records] : t) {
            body << "    {" << literal(key) << ", " << pool.indices(records) << "},\n";
        }
        body << "};\n";
    };
    table("allowed", resolved.allowed);
    table("denied", resolved.denied);
    body << "constexpr Tables all{manifests, capabilities, "
         << (resolved.allowed.empty() ? "{}" : "allowed") << ", "
         << (resolved.denied.empty() ? "{}" : "denied") << "};\n";

    std::ostringstream out;
    out << "// Generated by quillaret_resolve_capabilities from the capability files and the\n"
           "// permission manifests when the program is built. Do not edit.\n"
           "#include \"context/acl_data.hpp\"\n\n"
           "namespace quillaret::context::acl_data {\nnamespace {\n\n"
        << pool.declarations() << "\n"
        << body.str()
        << "\n}  // namespace\n\nconst Tables& tables() noexcept { return all; }\n\n"
           "}  // namespace quillaret::context::acl_data\n";
    return out.str();
}

void write_if_changed(const std::string& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream old;
            old << in.rdbuf();
            if (old.str() == content) return;
        }
    }
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary);
        out << content;
        if (!out) fail("cannot write " + temp);
    }
    std::filesystem::rename(temp, path);
}

int run(int argc, char** argv) {
    std::string app_origin;
    std::string expected_path;
    std::string output;
    std::vector<std::string> manifest_files;
    std::vector<std::string> capability_files;
    std::vector<std::string>* list = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + arg);
            list = nullptr;
            return argv[++i];
        };
        if (arg == "--app-origin") {
            app_origin = value();
        } else if (arg == "--expected") {
            expected_path = value();
        } else if (arg == "--output") {
            output = value();
        } else if (arg == "--manifests") {
            list = &manifest_files;
        } else if (arg == "--capabilities") {
            list = &capability_files;
        } else if (list != nullptr && !arg.starts_with("--")) {
            list->push_back(arg);
        } else {
            fail("unexpected argument " + arg);
        }
    }
    if (app_origin.empty() || expected_path.empty() || output.empty() ||
        capability_files.empty()) {
        fail("usage: quillaret_resolve_capabilities --app-origin ORIGIN --expected FILE "
             "--output FILE --manifests FILE... --capabilities FILE...");
    }

    Catalogue catalogue;
    catalogue.manifests.push_back(application_manifest());
    std::vector<Manifest> platform;
    for (const auto& file : manifest_files) platform.push_back(load_manifest(file));
    std::sort(platform.begin(), platform.end(),
              [](const Manifest& a, const Manifest& b) { return a.key < b.key; });
    for (auto& m : platform) {
        if (catalogue.find(m.key) != nullptr) fail("module \"" + m.key + "\" is defined twice");
        catalogue.manifests.push_back(std::move(m));
    }

    std::vector<Capability> capabilities;
    for (const auto& file : capability_files) capabilities.push_back(load_capability(file));
    std::sort(capabilities.begin(), capabilities.end(),
              [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });
    for (std::size_t i = 1; i < capabilities.size(); ++i) {
        if (capabilities[i].identifier == capabilities[i - 1].identifier) {
            fail("capability \"" + capabilities[i].identifier + "\" is defined twice");
        }
    }
    if (capabilities.size() > 255) fail("too many capabilities");

    Resolver resolver{catalogue, {}, {}};
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        const Capability& c = capabilities[i];
        for (const auto& reference : c.permissions) {
            std::vector<std::string> stack;
            resolver.expand(reference, application_module, static_cast<std::uint8_t>(i),
                            c.file, stack);
        }
    }

    Mismatches mismatches;
    check_expectation(read_json(expected_path), catalogue, capabilities, resolver, mismatches);
    if (!mismatches.lines.empty()) {
        std::cerr << "error: the capabilities resolve to another command table than "
                  << expected_path << " states:\n";
        for (const auto& line : mismatches.lines) std::cerr << "  " << line << "\n";
        std::cerr << "Change the capability files, the permission manifests or the page-command "
                     "list, or the expectation, so that they agree.\n";
        return 1;
    }

    write_if_changed(output, generate(catalogue, capabilities, resolver, app_origin));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& e) {
        std::cerr << "error: capability resolution: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: capability resolution: " << e.what() << "\n";
    }
    return 1;
}
