// URL parsing throughput: quillaret::url::Url::parse, libcurl's curl_url_set (the whole URL, one
// reused handle) and GLib's g_uri_parse on the same generated corpus, in one run, interleaved
// rounds, best round of each (thread CPU time). Also counts heap allocations per URL (alloc_count.c).
//
// The corpus imitates what the shell parses: pages of the web application, API links with
// queries, sign-in provider pages with their long OAuth queries, deep links of the own scheme
// and data: URLs. It is generated from a fixed seed, so every run parses the same URLs.
#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.hpp"

// Defined in alloc_count.c and raised by every malloc, calloc and realloc in the process; the
// difference before and after a stretch of code is its allocation count.
extern "C" unsigned long long url_bench_allocations;

namespace {

// The order here must match kind_names and the five-slot per-kind arrays in main, which are
// indexed by static_cast<int>(kind).
enum class Kind { app_page, api_link, sign_in, deep_link, data_url };
constexpr const char* kind_names[] = {"web application pages", "API links with queries",
                                      "sign-in provider pages", "deep links (quillaret:)",
                                      "data: URLs"};

struct Entry {
    std::string url;
    Kind kind;
};

class Generator {
public:
    explicit Generator(std::uint32_t seed) : m_rng(seed) {}

    // r falls in 0–99, giving 35% app pages, 25% API links, 15% sign-in, 15% deep links and 10%
    // data URLs. For 20,000 URLs that is about 7000, 5000, 3000, 3000 and 2000.
    std::vector<Entry> corpus(std::size_t count) {
        std::vector<Entry> out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const int r = uniform(0, 99);
            if (r < 35) {
                out.push_back({app_page(), Kind::app_page});
            } else if (r < 60) {
                out.push_back({api_link(), Kind::api_link});
            } else if (r < 75) {
                out.push_back({sign_in(), Kind::sign_in});
            } else if (r < 90) {
                out.push_back({deep_link(), Kind::deep_link});
            } else {
                out.push_back({data_url(), Kind::data_url});
            }
        }
        return out;
    }

private:
    // Each call builds a new inclusive distribution over the shared m_rng, so the corpus depends
    // on the exact order of calls; reordering any call changes the URLs for the same seed.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    std::string number(int lo, int hi) { return std::to_string(uniform(lo, hi)); }
    std::string hex(std::size_t n) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += digits[uniform(0, 15)];
        return s;
    }
    // Gives 36 characters in the 8-4-4-4-12 shape, with the third group starting with 4 and the
    // fourth with a.
    std::string uuid() {
        return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
    }
    // Draws n characters from the standard or the URL-safe alphabet; no padding is added.
    std::string base64(std::size_t n, bool url_safe) {
        static constexpr char plain[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        static constexpr char safe[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += (url_safe ? safe : plain)[uniform(0, 63)];
        return s;
    }
    template <std::size_t N>
    const char* pick(const char* const (&items)[N]) {
        return items[uniform(0, static_cast<int>(N) - 1)];
    }
    // Days stop at 28, so every month gets a valid date. "2024-MM-DD" is 10 characters plus the
    // terminator, which fits in 16.
    std::string date() {
        char buf[16];
        std::snprintf(buf, sizeof buf, "2024-%02d-%02d", uniform(1, 12), uniform(1, 28));
        return buf;
    }

    std::string app_page() {
        static const char* const sections[] = {"dashboard", "projects", "reports", "timesheets",
                                               "team", "settings", "clients", "invoices"};
        std::string url = "https://app.quillaret.example/";
        // Seven path shapes, with default taking the draw of 6.
        switch (uniform(0, 6)) {
            case 0: url += pick(sections); break;
            case 1: url += "projects/" + number(1, 99999) + "/tasks/" + number(1, 999999); break;
            case 2: url += "reports/week/2024-W" + number(10, 52); break;
            case 3: url += "timesheets/" + uuid(); break;
            case 4: url += "team/" + number(1, 999) + "/members/" + number(1, 9999) + "/"; break;
            case 5: url += "settings/profile"; break;
            default: url += std::string(pick(sections)) + "/" + number(1, 99999) + "/edit"; break;
        }
        // 4 in 10 get a tab query, 1 in 10 a date range and the rest none. The fragment is drawn
        // separately, 1 in 10.
        const int extra = uniform(0, 9);
        if (extra < 4) {
            url += "?tab=" + std::string(pick(sections)) + "&page=" + number(1, 40);
        } else if (extra < 5) {
            url += "?from=" + date() + "&to=" + date() + "&view=week";
        }
        if (uniform(0, 9) == 0) url += "#entry-" + number(1, 9999);
        return url;
    }

    // Always carries from, to, lang and tz; tz has a percent-encoded slash.
    std::string api_link() {
        static const char* const resources[] = {"reports", "timesheets", "projects", "invoices",
                                                "exports", "users"};
        std::string url = "https://api.quillaret.example/v1/";
        url += pick(resources);
        url += "/" + number(1, 999999);
        if (uniform(0, 1) == 0) url += "/summary";
        url += "?from=" + date() + "&to=" + date();
        if (uniform(0, 2) == 0) url += "&output=pdf";
        url += "&lang=" + std::string(uniform(0, 1) ? "de" : "en");
        url += "&tz=Europe%2FBerlin";
        if (uniform(0, 1) == 0) url += "&user=" + uuid();
        if (uniform(0, 3) == 0) url += "&group_by=project&sort=-duration&limit=" + number(10, 500);
        return url;
    }

    std::string sign_in() {
        // Percent-encoded, so the whole callback URL stays a single query value.
        const std::string redirect = "https%3A%2F%2Fapp.quillaret.example%2Fauth%2Fcallback";
        // Shared by all five providers; the code challenge is 43 URL-safe characters.
        const std::string common = "client_id=" + uuid() + "&response_type=code&redirect_uri=" +
                                   redirect + "&state=" + hex(32) + "&nonce=" + hex(24) +
                                   "&code_challenge=" + base64(43, true) +
                                   "&code_challenge_method=S256";
        switch (uniform(0, 4)) {
            case 0:
                return "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?" + common +
                       "&response_mode=query&scope=openid%20profile%20email%20offline_access";
            case 1:
                return "https://login.microsoftonline.com/" + uuid() +
                       "/oauth2/v2.0/authorize?" + common + "&prompt=select_account";
            case 2:
                return "https://login.live.com/oauth20_authorize.srf?" + common +
                       "&scope=openid+profile";
            case 3:
                return "https://accounts.google.com/o/oauth2/v2/auth?" + common +
                       "&scope=openid%20email%20profile&access_type=offline";
            default:
                return "https://appleid.apple.com/auth/authorize?" + common +
                       "&response_mode=form_post&scope=name%20email";
        }
    }

    std::string deep_link() {
        switch (uniform(0, 4)) {
            case 0:
                return "quillaret://open?path=%2Fprojects%2F" + number(1, 99999) +
                       "%3Ftab%3Dtasks";
            case 1: return "quillaret://reports/week/2024-W" + number(10, 52);
            case 2: return "quillaret://auth?code=" + base64(40, true) + "&state=" + hex(32);
            // An empty host: the path follows three slashes.
            case 3: return "quillaret:///timesheets/" + uuid() + "?day=" + date();
            default: return "quillaret://open?path=/dashboard";
        }
    }

    // Base64 bodies of 100–600 and 200–1200 characters make these the longest entries.
    std::string data_url() {
        switch (uniform(0, 2)) {
            case 0: return "data:image/png;base64," + base64(static_cast<std::size_t>(uniform(100, 600)), false);
            case 1: return "data:text/plain;charset=utf-8,Zeiterfassung%20f%C3%BCr%20Teams%20" + number(1, 9999);
            default:
                return "data:application/pdf;base64,JVBERi0xLjQK" +
                       base64(static_cast<std::size_t>(uniform(200, 1200)), false);
        }
    }

    std::mt19937 m_rng;
};

// Each parser adds something from its result to this volatile, so the parse cannot be dropped as
// unused.
volatile std::size_t g_sink = 0;

// The CPU time of this thread: unlike the wall clock, it does not count the time the thread
// waits for a CPU, so the figures hold on a loaded machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Parser {
    const char* name;
    // Parses every URL of the corpus once; returns how many failed.
    std::function<std::size_t(const std::vector<Entry>&)> run;
};

struct Result {
    // Starts huge so that the first round's time replaces it through std::min.
    double best_seconds = 1e30;
    std::size_t failures = 0;
    double allocations_per_url = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Arguments: [number of URLs] [--dump] (--dump prints the corpus, one URL a line, and ends).
    std::size_t count = 20000;
    bool dump = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--dump") {
            dump = true;
        } else {
            // Any argument other than --dump is read as the count; text that is not a number gives
            // 0, which the next step raises.
            count = static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10));
        }
    }
    constexpr int rounds = 15;
    Generator generator(20240917);
    // At least 10,000 URLs; an argument of 500 still yields 10,000.
    const std::vector<Entry> corpus = generator.corpus(std::max<std::size_t>(count, 10000));
    if (dump) {
        for (const auto& e : corpus) std::printf("%s\n", e.url.c_str());
        return 0;
    }

    std::size_t bytes = 0;
    std::size_t per_kind[5] = {};
    for (const auto& e : corpus) {
        bytes += e.url.size();
        ++per_kind[static_cast<int>(e.kind)];
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    // One handle is reused for every URL, round and corpus; the lambda captures the pointer.
    CURLU* handle = curl_url();

    const Parser parsers[] = {
        {"quillaret::url::Url::parse",
         [](const std::vector<Entry>& urls) {
             std::size_t failures = 0;
             for (const auto& e : urls) {
                 const auto url = quillaret::url::Url::parse(e.url);
                 if (!url) {
                     ++failures;
                     continue;
                 }
                 g_sink = g_sink + url->href().size();
             }
             return failures;
         }},
        {"libcurl curl_url_set",
         [handle](const std::vector<Entry>& urls) {
             std::size_t failures = 0;
             for (const auto& e : urls) {
                 const CURLUcode rc =
                     curl_url_set(handle, CURLUPART_URL, e.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
                 if (rc != CURLUE_OK) ++failures;
                 // The return code feeds the sink on failure too.
                 g_sink = g_sink + static_cast<std::size_t>(rc);
             }
             return failures;
         }},
        {"GLib g_uri_parse",
         [](const std::vector<Entry>& urls) {
             std::size_t failures = 0;
             for (const auto& e : urls) {
                 GUri* uri = g_uri_parse(e.url.c_str(), G_URI_FLAGS_NONE, nullptr);
                 if (uri == nullptr) {
                     ++failures;
                     continue;
                 }
                 // The scheme is read before the unref releases the URI.
                 g_sink = g_sink + std::strlen(g_uri_get_scheme(uri));
                 g_uri_unref(uri);
             }
             return failures;
         }},
    };
    constexpr std::size_t parser_count = sizeof parsers / sizeof parsers[0];
    // Same order as parsers, so index 0 is quillaret::url, the denominator of both ratios printed
    // at the end.
    Result results[parser_count];
    // libcurl rejects data: URLs (it wants "scheme://"), and a rejection is cheap; so the run
    // also times the corpus without them, which all three parse.
    std::vector<Entry> common;
    for (const auto& e : corpus) {
        if (e.kind != Kind::data_url) common.push_back(e);
    }
    double common_best[parser_count];
    for (double& b : common_best) b = 1e30;

    // One untimed warm-up pass that also counts allocations.
    for (std::size_t p = 0; p < parser_count; ++p) {
        // Only this pass records failures and allocations; the return values of timed rounds are
        // discarded.
        const unsigned long long before = url_bench_allocations;
        results[p].failures = parsers[p].run(corpus);
        results[p].allocations_per_url =
            static_cast<double>(url_bench_allocations - before) / static_cast<double>(corpus.size());
    }
    // Interleaved timed rounds; the best round counts.
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t p = 0; p < parser_count; ++p) {
            // Each parser runs the full corpus and then the common one within every round, so slow
            // spells of the machine spread over all parsers alike.
            const double start = thread_cpu_seconds();
            parsers[p].run(corpus);
            results[p].best_seconds = std::min(results[p].best_seconds, thread_cpu_seconds() - start);
            const double start_common = thread_cpu_seconds();
            parsers[p].run(common);
            common_best[p] = std::min(common_best[p], thread_cpu_seconds() - start_common);
        }
    }

    // Allocations of quillaret::url per URL, per kind: the most any single URL needed.
    std::size_t most_allocations[5] = {};
    double sum_allocations[5] = {};
    for (const auto& e : corpus) {
        const unsigned long long before = url_bench_allocations;
        {
            const auto url = quillaret::url::Url::parse(e.url);
            g_sink = g_sink + (url ? 1 : 0);
        }
        const auto n = static_cast<std::size_t>(url_bench_allocations - before);
        const int k = static_cast<int>(e.kind);
        most_allocations[k] = std::max(most_allocations[k], n);
        sum_allocations[k] += static_cast<double>(n);
    }

    std::printf("corpus: %zu URLs, %.2f MB, %.1f bytes per URL on average\n", corpus.size(),
                static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / static_cast<double>(corpus.size()));
    for (int k = 0; k < 5; ++k) {
        std::printf("  %-26s %6zu   quillaret::url allocations per URL: %.2f (at most %zu)\n",
                    kind_names[k], per_kind[k], sum_allocations[k] / static_cast<double>(per_kind[k] ? per_kind[k] : 1),
                    most_allocations[k]);
    }
    std::printf("\n%-28s %14s %10s %10s %14s %10s\n", "parser (best of 15 rounds)", "URLs/s", "MB/s",
                "ns/URL", "allocs/URL", "failures");
    for (std::size_t p = 0; p < parser_count; ++p) {
        const double s = results[p].best_seconds;
        // For example, 20,000 URLs in 0.004 s give 5,000,000 URLs/s and 200 ns/URL.
        std::printf("%-28s %14.0f %10.1f %10.1f %14.2f %10zu\n", parsers[p].name,
                    static_cast<double>(corpus.size()) / s, static_cast<double>(bytes) / s / 1e6,
                    s / static_cast<double>(corpus.size()) * 1e9, results[p].allocations_per_url,
                    results[p].failures);
    }
    // The other parser's best time is divided by quillaret::url's, so above 1 means quillaret::url
    // is faster. For example, 0.010 s against 0.004 s prints 2.50.
    std::printf("\nthroughput ratio quillaret::url / libcurl: %.2f (without data: URLs: %.2f)\n",
                results[1].best_seconds / results[0].best_seconds, common_best[1] / common_best[0]);
    std::printf("throughput ratio quillaret::url / GLib:    %.2f (without data: URLs: %.2f)\n",
                results[2].best_seconds / results[0].best_seconds, common_best[2] / common_best[0]);

    // Freed only after every pass, since all rounds share the handle.
    curl_url_cleanup(handle);
    curl_global_cleanup();
    return 0;
}
