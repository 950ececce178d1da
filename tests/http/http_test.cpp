#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/curl_library.hpp"
#include "platform/http/http.hpp"
#include "support/https_servers.hpp"

namespace quillaret::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServers;

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers = new HttpsServers(2); }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }
    void SetUp() override { servers->clear_requests(); }

    Request request(const std::string& path, std::size_t server = 0) const {
        Request r;
        r.url = servers->url(path, server);
        r.ca_file = servers->ca_file();
        return r;
    }

    static HttpsServers* servers;
};
HttpsServers* HttpClient::servers = nullptr;

TEST_F(HttpClient, ReadsStatusHeadersAndBodyAndSendsOnlyTheBearerHeaderItWasGiven) {
    Request r = request("/doc?body=pdf&size=20&type=application/pdf&cd=attachment%3B%20filename%3Da.pdf");
    r.bearer_token = "tok-123";
    auto response = get(r);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, std::string("%PDF-1.7\n") + std::string(11, '0'));
    EXPECT_EQ(response->body_size, 20u);
    EXPECT_EQ(response->head.header("content-type"), "application/pdf");
    EXPECT_EQ(response->head.header("Content-Disposition"), "attachment; filename=a.pdf");
    EXPECT_EQ(response->head.content_length(), 20u);
    EXPECT_EQ(response->head.final_url, r.url);

    auto seen = servers->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(HttpsServers::header(seen[0], "Authorization"), "Bearer tok-123");
    EXPECT_EQ(HttpsServers::header(seen[0], "Accept"), "*/*");
    EXPECT_EQ(HttpsServers::header(seen[0], "User-Agent"), std::nullopt);
    EXPECT_EQ(HttpsServers::header(seen[0], "Cookie"), std::nullopt);

    // Without a token there is no Authorization header at all.
    auto plain = get(request("/plain?text=hi"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "hi");
    seen = servers->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(HttpsServers::header(seen[1], "Authorization"), std::nullopt);
}

TEST_F(HttpClient, NonSuccessStatusesComeBackAsResponses) {
    for (long status : {204L, 299L, 304L, 404L, 500L}) {
        auto response = get(request("/s?status=" + std::to_string(status)));
        ASSERT_TRUE(response) << status << ": " << response.error().detail;
        EXPECT_EQ(response->head.status, status);
        EXPECT_TRUE(response->body.empty());
    }
}

TEST_F(HttpClient, AuthorizationIsDroppedWhenARedirectLeavesTheOriginAndStaysDropped) {
    struct Case {
        std::string name;
        std::string location;  // where the first server sends the client
        std::vector<bool> authorized;  // per received request, in order
    };
    const std::string other = servers->url("/r?text=x", 1);
    const std::vector<Case> cases = {
        {"same origin", servers->url("/r?text=z", 0), {true, true}},
        {"other port", other, {true, false}},
        // Once dropped it never comes back, also when a later hop returns to the first origin.
        {"other port, then back",
         servers->url("/r?location=" + std::string("https%3A%2F%2F127.0.0.1%3A") +
                          std::to_string(servers->port(0)) + "%2Fr%3Ftext%3Dy&status=302",
                      1),
         {true, false, false}},
        {"other host", "https://localhost:" + std::to_string(servers->port(0)) + "/r?text=q", {true, false}},
    };
    for (const auto& c : cases) {
        servers->clear_requests();
        std::string location;
        for (char ch : c.location) {
            static const char* hex = "0123456789ABCDEF";
            if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_') {
                location += ch;
            } else {
                location += '%';
                location += hex[static_cast<unsigned char>(ch) >> 4];
                location += hex[static_cast<unsigned char>(ch) & 15];
            }
        }
        Request r = request("/start?status=302&location=" + location);
        r.bearer_token = "secret";
        auto response = get(r);
        ASSERT_TRUE(response) << c.name << ": " << response.error().detail;
        EXPECT_EQ(response->head.status, 200) << c.name;
        auto seen = servers->requests();
        ASSERT_EQ(seen.size(), c.authorized.size()) << c.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(HttpsServers::header(seen[i], "Authorization").has_value(), c.authorized[i])
                << c.name << ", request " << i;
        }
    }
}

TEST_F(HttpClient, FollowsTenRedirectsAndRefusesTheEleventh) {
    auto ten = get(request("/chain?hops=10&text=end"));
    ASSERT_TRUE(ten) << ten.error().detail;
    EXPECT_EQ(ten->body, "end");
    EXPECT_EQ(ten->head.final_url, servers->url("/chain?hops=0&text=end"));

    auto eleven = get(request("/chain?hops=11&text=end"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, ErrorKind::redirect);
    EXPECT_EQ(eleven.error().description(), "error following redirect");
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);  // nothing listens there any more
    return ntohs(address.sin_port);
}

TEST_F(HttpClient, FailuresCarryTheirKindAndDescription) {
    struct Case {
        std::string name;
        Request request;
        ErrorKind kind;
        std::string_view description;
        bool has_head;
    };
    Request untrusted = request("/r?text=x");
    untrusted.ca_file.clear();  // the system's store does not know the test authority
    Request refused;
    refused.url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
    Request slow_head = request("/r?delay=3&text=x");
    slow_head.deadline = 400ms;
    Request slow_body = request("/r?body=zeros&size=2000000&stall=3");
    slow_body.deadline = 800ms;
    Request cut = request("/r?body=zeros&size=1000&cut=10");
    Request too_large = request("/r?body=zeros&size=1001");
    too_large.max_body_bytes = 1000;
    Request control_in_token = request("/r?text=x");
    control_in_token.bearer_token = "abc\r\nX-Injected: 1";
    Request non_ascii_token = request("/r?text=x");
    non_ascii_token.bearer_token = "t\xc3\xa4";
    Request to_ftp = request("/r?status=302&location=ftp%3A%2F%2F127.0.0.1%2Ff");

    const std::vector<Case> cases = {
        {"untrusted certificate", untrusted, ErrorKind::send, "error sending request", false},
        {"connection refused", refused, ErrorKind::send, "error sending request", false},
        {"deadline before the headers", slow_head, ErrorKind::send, "error sending request", false},
        {"deadline while reading the body", slow_body, ErrorKind::body, "error decoding response body", true},
        {"body broken off", cut, ErrorKind::body, "error decoding response body", true},
        {"body over the limit", too_large, ErrorKind::body_too_large, "error decoding response body", true},
        {"line break in the token", control_in_token, ErrorKind::builder, "builder error", false},
        {"non-ASCII token", non_ascii_token, ErrorKind::builder, "builder error", false},
        {"redirect to another scheme", to_ftp, ErrorKind::redirect, "error following redirect", false},
    };
    for (const auto& c : cases) {
        servers->clear_requests();
        const auto started = std::chrono::steady_clock::now();
        auto response = get(c.request);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error().kind, c.kind) << c.name << ": " << response.error().detail;
        EXPECT_EQ(response.error().description(), c.description) << c.name;
        EXPECT_EQ(response.error().head.has_value(), c.has_head) << c.name;
        if (c.has_head) {
            EXPECT_EQ(response.error().head->status, 200) << c.name;
        }
        // The deadline is one limit for the whole exchange, not per step.
        EXPECT_LT(took, 2500ms) << c.name;
        if (c.kind == ErrorKind::builder) {
            EXPECT_TRUE(servers->requests().empty()) << c.name;
        }
    }
}

TEST_F(HttpClient, TheBodyLimitIsInclusive) {
    Request exact = request("/r?body=zeros&size=1000");
    exact.max_body_bytes = 1000;
    auto response = get(exact);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body.size(), 1000u);

    // Without a Content-Length the limit still holds.
    Request unannounced = request("/r?body=zeros&size=5000&nolength=1");
    unannounced.max_body_bytes = 4999;
    auto refused = get(unannounced);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::body_too_large);
}

TEST_F(HttpClient, StreamsTheBodyToASinkAndReportsProgress) {
    const std::uint64_t size = 3 * 1024 * 1024 + 7;
    Request r = request("/r?body=zeros&size=" + std::to_string(size));
    std::uint64_t sunk = 0;
    bool all_zero = true;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    r.on_body = [&](std::string_view chunk) {
        sunk += chunk.size();
        all_zero = all_zero && chunk.find_first_not_of('\0') == std::string_view::npos;
        return true;
    };
    r.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        progress.emplace_back(received, total);
    };
    auto response = get(r);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(response->body_size, size);
    EXPECT_EQ(sunk, size);
    EXPECT_TRUE(all_zero);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, size);
    EXPECT_EQ(progress.back().second, size);

    // A sink that says stop ends the transfer.
    r.on_body = [](std::string_view) { return false; };
    r.on_progress = nullptr;
    auto stopped = get(r);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::aborted);
}

// libcurl is bound when the first request is made: a library that is missing, or that is not
// libcurl, is a clear error and no crash.
TEST(CurlLibrary, AMissingOrForeignLibraryIsAClearError) {
    auto missing = load_curl_library("libquillaret-no-such-library.so.4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("libcurl could not be loaded: ")) << missing.error();
    EXPECT_NE(missing.error().find("libquillaret-no-such-library.so.4"), std::string::npos) << missing.error();

    auto foreign = load_curl_library("libc.so.6");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "libc.so.6 is not a usable libcurl: it has no curl_global_init");

    ASSERT_TRUE(curl_library()) << curl_library().error();
    const curl_version_info_data* version = curl_library()->version_info(CURLVERSION_NOW);
    ASSERT_NE(version, nullptr);
    EXPECT_GE(version->version_num, oldest_curl_version);
}

TEST(ReasonPhrase, StandardCodesAndUnknownOnes) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(304), "Not Modified");
    EXPECT_EQ(reason_phrase(203), "Non-Authoritative Information");
    EXPECT_EQ(reason_phrase(299), "<unknown status code>");
    EXPECT_EQ(reason_phrase(999), "<unknown status code>");
}

}  // namespace
}  // namespace quillaret::http
