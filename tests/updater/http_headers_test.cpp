// The HTTPS client's further request headers and its head callback, which the updater uses for
// Accept and User-Agent and to refuse a download before reading its body.
#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "support/https_servers.hpp"

namespace quillaret::http {
namespace {

using testing::HttpsServers;

// One HttpsServers instance is shared by the whole suite: created in SetUpTestSuite and deleted in
// TearDownTestSuite.
class HttpHeaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers = new HttpsServers(1); }
    static void TearDownTestSuite() { delete servers; }
    // Clearing the recorded requests before each test makes the request count checked below belong
    // to that test alone.
    void SetUp() override { servers->clear_requests(); }
    static HttpsServers* servers;
};
HttpsServers* HttpHeaders::servers = nullptr;

TEST_F(HttpHeaders, AreSentOnEveryHopAndTheHeadIsReportedOnceBeforeTheBody) {
    Request request;
    // The test expects two redirect hops and then a 200 response with the body "hello", which
    // makes three requests in all (see below).
    request.url = servers->url("/a?hops=2&text=hello");
    request.ca_file = servers->ca_file();
    request.headers = {{"Accept", "application/json"}, {"User-Agent", "quillaret-desktop/0.1.1 (updater)"}};
    std::vector<long> heads;
    // Starting with "unset" tells apart "on_head never ran" and "on_head ran before any body".
    std::string body_when_head_arrived = "unset";
    std::string body;
    request.on_head = [&](const Head& head) {
        heads.push_back(head.status);
        // The body seen when the head arrives must be empty, which shows on_head runs before any
        // chunk reaches on_body.
        body_when_head_arrived = body;
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    const auto response = get(request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(heads, std::vector<long>{200}) << "redirect hops are not reported";
    EXPECT_EQ(body_when_head_arrived, "");

    const auto requests = servers->requests();
    // Two redirect hops plus the final request make three, and every one must carry both headers.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& seen : requests) {
        EXPECT_EQ(HttpsServers::header(seen, "Accept"), "application/json");
        EXPECT_EQ(HttpsServers::header(seen, "User-Agent"), "quillaret-desktop/0.1.1 (updater)");
    }
}

TEST_F(HttpHeaders, HeadRefusedStopsBeforeTheBody) {
    Request request;
    // A 404 with a 50000000-byte body. Refusing in on_head must end the transfer before any of it
    // reaches on_body.
    request.url = servers->url("/missing?status=404&body=zeros&size=50000000");
    request.ca_file = servers->ca_file();
    std::uint64_t body_bytes = 0;
    request.on_head = [](const Head& head) { return head.status == 200; };
    request.on_body = [&](std::string_view chunk) {
        body_bytes += chunk.size();
        return true;
    };
    const auto response = get(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::aborted);
    // The error keeps the refused head, so its status (404 here) can be reported.
    ASSERT_TRUE(response.error().head);
    EXPECT_EQ(response.error().head->status, 404);
    EXPECT_EQ(body_bytes, 0u);
}

TEST_F(HttpHeaders, ThatCouldSplitTheRequestAreRefusedBeforeSending) {
    // Cases: CR LF inside a value, a space or a colon in a name, an empty name, and a value with
    // bytes outside ASCII.
    const std::vector<std::pair<std::string, std::string>> bad[] = {
        {{"Accept", "a\r\nX-Injected: 1"}},
        {{"Bad Name", "v"}},
        {{"Bad:Name", "v"}},
        {{"", "v"}},
        {{"Accept", "caf\xc3\xa9"}},
    };
    for (const auto& headers : bad) {
        Request request;
        request.url = servers->url("/never");
        request.ca_file = servers->ca_file();
        request.headers = headers;
        const auto response = get(request);
        ASSERT_FALSE(response) << headers.front().first;
        EXPECT_EQ(response.error().kind, ErrorKind::builder);
    }
    // All were refused while building the request, so the server recorded no request at all.
    EXPECT_TRUE(servers->requests().empty());
}

}  // namespace
}  // namespace quillaret::http
