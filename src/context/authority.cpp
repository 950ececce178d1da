/*
 * Decides, for each call from a page, whether a native command may run. Label and URL patterns are
 * parsed once into a kind and literal parts, so matching stays cheap. A grant record admits a call
 * when its page context fits the calling page and one of its label patterns fits the web view or
 * the window. authorize looks the command up by binary search in the byte-sorted denied and
 * allowed tables, lets a matching denial win over any allowance, and answers with either nullopt
 * or the refusal text; make_authorize wraps it as the bridge hook.
 */
#include "context/authority.hpp"

#include <algorithm>

namespace quillaret::context {
namespace {

// The characters a label may hold; LabelPattern::parse rejects every other character except "*".
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
}

// Glob with "*" as the only special character, over the whole text. Linear in practice: on a
// mismatch only the most recent "*" is retried, which suffices when "*" is the only wildcard.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
    // p and t walk the pattern and the text; star remembers the last "*" seen and resume the text
    // position it was last tried against. For "a*c" against "abc": "a" matches, "*" sets star=1
    // and resume=1, "c" fails against "b" so t moves to resume=2, then "c" matches and the pattern
    // ends exactly.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Backtrack: the last "*" swallows one more text character and the pattern is retried
            // just after it.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars were skipped above, so only a fully consumed pattern matches: "ab*" matches
    // "ab", but "ab" does not match "abc".
    return p == pattern.size();
}

template <class Table>
auto find_key(const Table& table, std::string_view key) noexcept -> decltype(&table.front()) {
    // Binary search, so each table must be sorted by key in string_view order; grants_from keeps
    // the order of the generated tables.
    const auto it = std::lower_bound(
        table.begin(), table.end(), key,
        [](const CommandGrants& entry, std::string_view k) { return std::string_view(entry.key) < k; });
    // lower_bound gives the first key not less than the sought one; only an equal key counts as
    // found, otherwise the result is null.
    if (it == table.end() || it->key != key) return nullptr;
    return &*it;
}

// True as soon as one record admits the call; an empty record list admits nothing.
bool any_record_admits(const std::vector<GrantRecord>& records, const platform::CallSite& call,
                       bool local) noexcept {
    return std::any_of(records.begin(), records.end(), [&](const GrantRecord& record) {
        return record_admits(record, call, local);
    });
}

}  // namespace

// Linear scan in catalogue order; with duplicate keys the first manifest wins, and an unknown key
// gives null.
const PermissionManifest* PermissionCatalogue::find(std::string_view key) const noexcept {
    for (const auto& [name, manifest] : manifests) {
        if (name == key) return &manifest;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

std::expected<LabelPattern, std::string> LabelPattern::parse(std::string_view pattern) {
    const auto error = [&](std::string_view why) {
        return std::unexpected("invalid label pattern `" + std::string(pattern) + "`: " +
                               std::string(why));
    };
    if (pattern.empty()) return error("empty pattern");
    for (char c : pattern) {
        if (c != '*' && !is_label_char(c)) return error("character not allowed in a label");
    }
    LabelPattern out;
    out.m_text = std::string(pattern);
    // The kind follows from the stars: "main" is exact, "*" or "**" is any, "tool-*" is a prefix
    // with the literal "tool-", and "*-main" or "a*b" is general, which falls back to the glob.
    const auto stars = std::count(pattern.begin(), pattern.end(), '*');
    if (stars == 0) {
        out.m_kind = Kind::exact;
        out.m_literal = out.m_text;
    } else if (pattern.find_first_not_of('*') == std::string_view::npos) {
        out.m_kind = Kind::any;
    } else if (stars == 1 && pattern.back() == '*') {
        out.m_kind = Kind::prefix;
        out.m_literal = std::string(pattern.substr(0, pattern.size() - 1));
    } else {
        out.m_kind = Kind::general;
    }
    return out;
}

bool LabelPattern::matches(std::string_view label) const noexcept {
    switch (m_kind) {
        case Kind::exact: return label == m_literal;
        // The prefix is stored without its trailing "*", so "tool-*" matches "tool-" itself as
        // well as "tool-bar".
        case Kind::prefix: return label.starts_with(m_literal);
        case Kind::any: return true;
        case Kind::general: return glob_match(m_text, label);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
    const auto error = [&](std::string_view why) {
        return std::unexpected("invalid URL pattern `" + std::string(pattern) + "`: " +
                               std::string(why));
    };
    auto parsed = url::Url::parse(pattern);
    if (!parsed) return error(url::describe(parsed.error()));
    const url::Url& u = *parsed;
    // Scheme, host and port are compared exactly, so a pattern without a host could not name an
    // origin.
    if (!u.has_host() || u.host().empty()) return error("a pattern needs a host");
    if (u.host().find('*') != std::string_view::npos) {
        return error("wildcards in the host are not supported");
    }
    if (!u.username().empty() || !u.password().empty()) {
        return error("user names and passwords are not supported");
    }
    UrlPattern out;
    out.m_text = std::string(pattern);
    out.m_scheme = std::string(u.scheme());
    out.m_host = std::string(u.host());
    // The port is stored as given or as the scheme's default, so a pattern and a page that differ
    // only in spelling out the default port compare equal.
    out.m_port = u.port_or_default();
    // A bare "/" is treated like no path: m_path stays empty and matches skips the path check.
    if (u.path() != "/" && !u.path().empty()) out.m_path = std::string(u.path());
    out.m_query = std::string(u.query());
    out.m_fragment = std::string(u.fragment());
    return out;
}

bool UrlPattern::matches(const url::Url& page) const noexcept {
    if (page.scheme() != m_scheme || page.host() != m_host) return false;
    if (page.port_or_default() != m_port) return false;
    // Path, query and fragment are each checked only when the pattern gave one, and the glob must
    // cover the whole page component.
    if (!m_path.empty() && !glob_match(m_path, page.path())) return false;
    if (!m_query.empty() && !glob_match(m_query, page.query())) return false;
    if (!m_fragment.empty() && !glob_match(m_fragment, page.fragment())) return false;
    return true;
}

bool is_local_page(const url::Url& page) noexcept {
    return page.scheme() == platform::local_page_scheme &&
           page.host() == platform::local_page_host;
}

// ---------------------------------------------------------------------------------------------

const CommandGrants* CommandAuthority::find_allowed(std::string_view key) const noexcept {
    return find_key(allowed, key);
}

const CommandGrants* CommandAuthority::find_denied(std::string_view key) const noexcept {
    return find_key(denied, key);
}

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

bool record_admits(const GrantRecord& record, const platform::CallSite& call,
                   bool local) noexcept {
    if (const auto* remote = std::get_if<RemotePages>(&record.pages)) {
        // A remote-page record never admits a local page or a call with no page, and it admits a
        // remote page only if one of its URL patterns matches.
        if (local || call.page == nullptr) return false;
        const bool page_matches =
            std::any_of(remote->urls.begin(), remote->urls.end(),
                        [&](const UrlPattern& pattern) { return pattern.matches(*call.page); });
        if (!page_matches) return false;
    } else if (!local) {
        return false;
    }
    const auto label_matches = [](const std::vector<LabelPattern>& patterns,
                                  std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const LabelPattern& pattern) { return pattern.matches(label); });
    };
    // Once the page context fits, a label match on either the web view or the window is enough.
    return label_matches(record.webviews, call.webview_label) ||
           label_matches(record.windows, call.window_label);
}

std::optional<std::string> authorize(const CommandAuthority& authority,
                                     const platform::CallSite& call) {
    // Without a URL there is no origin to hold against any grant.
    if (call.page == nullptr) return refusal_text(call.command);
    const bool local = is_local_page(*call.page);

    // Denials are checked first, so a matching denial refuses the call even when some allowed
    // record would admit it.
    if (const auto* denied = authority.find_denied(call.command);
        denied != nullptr && any_record_admits(denied->records, call, local)) {
        return refusal_text(call.command);
    }
    // With the flag unset, a local page may call any command without the "plugin:" prefix even if
    // it has no allowed entry; assemble_application_context sets the flag, so every command then
    // needs a grant.
    if (!authority.application_commands_need_grants && local &&
        !call.command.starts_with(platform_command_prefix)) {
        return std::nullopt;
    }
    // A command missing from the allowed table is refused, and so is one whose records all reject
    // this call.
    const auto* allowed = authority.find_allowed(call.command);
    if (allowed == nullptr || !any_record_admits(allowed->records, call, local)) {
        return refusal_text(call.command);
    }
    return std::nullopt;
}

std::size_t longest_command(const CommandAuthority& authority) noexcept {
    std::size_t longest = 0;
    // Only allowed keys are measured; an empty table gives 0.
    for (const CommandGrants& grants : authority.allowed) longest = std::max(longest, grants.key.size());
    return longest;
}

platform::Authorize make_authorize(std::shared_ptr<const CommandAuthority> authority) {
    // The lambda owns a share of the authority, which keeps it alive for as long as the hook is
    // held.
    return [authority = std::move(authority)](const platform::CallSite& call) {
        return authorize(*authority, call);
    };
}

}  // namespace quillaret::context
