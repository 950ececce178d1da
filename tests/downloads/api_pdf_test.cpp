// The API document command against real HTTPS servers on 127.0.0.1, which stand in for the API
// host; their certificates come from a test authority that only these tests trust.
#include <gtest/gtest.h>

#include "downloads/commands.hpp"
#include "fixture.hpp"
#include "support/https_servers.hpp"

namespace quillaret::downloads::testing {
namespace {

using namespace std::chrono_literals;
using quillaret::testing::HttpsServers;
using quillaret::testing::ScopedEnv;

// 100 × 1024 × 1024 bytes, the largest body that is still accepted; MiB100 + 1 is refused.
constexpr std::uint64_t MiB100 = 104'857'600;

class ApiPdf : public DownloadFixture {
protected:
    // Two servers are shared by every test of the suite; SetUp clears their request logs, so each
    // test sees only its own requests.
    static void SetUpTestSuite() { servers = new HttpsServers(2); }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }
    void SetUp() override {
        servers->clear_requests();
        // Requests to these servers pass the host check only because the API host is set to their
        // address.
        settings.api_host = "127.0.0.1";
        settings.ca_file = servers->ca_file();
        fs::create_directories(dir / "out");
    }

    // Runs the command up to its answer or up to the open save panel.
    Outcome start(const std::string& url, std::optional<std::string> token = "tok", std::string window = "main") {
        // join_tasks waits for the background work, so on return the outcome is either answered or
        // waiting on the open panel.
        Outcome outcome;
        download_api_pdf(h.app, std::move(window), url, std::move(token), outcome.done(), settings);
        h.backend->join_tasks();
        return outcome;
    }
    // Returns the failure text. The markers "<no answer>" and "<succeeded>" make the caller's
    // comparison fail, while the EXPECTs above say why.
    std::string error_of(Outcome& outcome) {
        EXPECT_TRUE(outcome.ready()) << "no answer";
        if (!outcome.ready()) return "<no answer>";
        auto result = outcome.get();
        EXPECT_FALSE(result.has_value());
        return result ? "<succeeded>" : result.error();
    }
    // Every URL starts its query with output=pdf, the marker the command requires; the index picks
    // one of the two servers.
    std::string url(const std::string& query, std::size_t server = 0) const {
        return servers->url("/v1/doc?output=pdf&" + query, server);
    }

    PdfFetchSettings settings;
    // Keeps loopback requests away from any proxy set in the environment.
    ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
    static HttpsServers* servers;
};
HttpsServers* ApiPdf::servers = nullptr;

// The form the log must show: scheme, host and path, with no port and the query replaced.
const std::string redacted = "https://127.0.0.1/v1/doc?<redacted>";

TEST_F(ApiPdf, SavesTheDocumentWhereTheUserChoseAndLogsNeitherTokenNorQuery) {
    const fs::path target = dir / "out" / "gewaehlt.pdf";
    write_file(target, "an older file");
    Captured log;
    // The token has surrounding spaces and a tab; the Authorization header checked below shows it
    // trimmed.
    Outcome outcome = start(url("body=pdf&size=5000&type=application/pdf&cd=attachment%3B%20filename%3D%22Bericht%20Mai.pdf%22&secret=q1"),
                            "  token-s3cr3t\t");
    // The command has asked for the panel; no task waits for the user meanwhile.
    EXPECT_FALSE(outcome.ready());
    ASSERT_EQ(dialog_names(), std::vector<std::string>{"Bericht Mai.pdf"});
    EXPECT_EQ(read_file(target), "an older file") << "nothing written before the answer";
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, target));
    log.take();
    ASSERT_TRUE(outcome.ready());
    auto result = outcome.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result);

    const std::string body = read_file(target);
    EXPECT_EQ(body.size(), 5000u);
    EXPECT_TRUE(body.starts_with("%PDF-"));
    // No execute bit is set on the saved file.
    EXPECT_EQ(mode_of(target) & 0111, 0u);
    // The target is the only entry, so no temporary file is left beside it.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"gewaehlt.pdf"});
    EXPECT_EQ(log.out, "[desktop][pdf-download] Fetching " + redacted + "\n"
                       "[desktop][pdf-download] Saved Bericht Mai.pdf (5000 bytes)\n");
    EXPECT_EQ(log.err, "");
    // Neither the token nor any name or value of the query may appear in either stream; "output"
    // is the marker's key.
    for (const std::string secret : {"token-s3cr3t", "secret", "q1", "output"}) {
        EXPECT_EQ((log.out + log.err).find(secret), std::string::npos) << secret;
    }

    auto seen = servers->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(HttpsServers::header(seen[0], "Authorization"), "Bearer token-s3cr3t");
    EXPECT_EQ(HttpsServers::header(seen[0], "Accept"), "*/*");
    // Only the token and Accept are added: no User-Agent and no Cookie header.
    EXPECT_EQ(HttpsServers::header(seen[0], "User-Agent"), std::nullopt);
    EXPECT_EQ(HttpsServers::header(seen[0], "Cookie"), std::nullopt);
}

TEST_F(ApiPdf, RefusesEverythingButHttpsOnTheApiHostWithTheMarker) {
    const std::string port = std::to_string(servers->port());
    struct Case {
        std::string url;
        std::string error;
    };
    const std::string blocked = "Blocked PDF download outside 127.0.0.1";
    // A relative URL, plain http, another host name, a missing marker, another value, a
    // capitalised key, a trailing '+', and the marker placed in the fragment.
    const std::vector<Case> cases = {
        {"/v1/doc?output=pdf", "Invalid URL: relative URL without a base"},
        {"http://127.0.0.1:" + port + "/v1/doc?output=pdf", blocked},
        {"https://localhost:" + port + "/v1/doc?output=pdf", blocked},
        {"https://127.0.0.1:" + port + "/v1/doc", blocked},
        {"https://127.0.0.1:" + port + "/v1/doc?output=csv", blocked},
        {"https://127.0.0.1:" + port + "/v1/doc?Output=pdf", blocked},
        {"https://127.0.0.1:" + port + "/v1/doc?output=pdf+", blocked},
        {"https://127.0.0.1:" + port + "/v1/doc#output=pdf", blocked},
    };
    for (const auto& c : cases) {
        Captured log;
        Outcome outcome = start(c.url);
        log.take();
        EXPECT_EQ(error_of(outcome), c.error) << c.url;
        EXPECT_EQ(log.out + log.err, "") << c.url;
    }
    // Every case is refused before any request is sent and before a panel opens.
    EXPECT_TRUE(servers->requests().empty()) << "no request was sent";
    EXPECT_TRUE(dialog_names().empty());
}

TEST_F(ApiPdf, TheMarkerIsAnyFormDecodedPairAndCaseOfSchemeAndHostDoNotMatter) {
    const std::string port = std::to_string(servers->port());
    const std::string body = "&body=pdf&size=10";
    // An upper-case scheme, value case that does not matter, %6F and %70 that decode to
    // "output=pdf", and a repeated key where one pair matches.
    const std::vector<std::string> urls = {
        "HTTPS://127.0.0.1:" + port + "/v1/doc?output=PDF" + body,
        "https://127.0.0.1:" + port + "/v1/doc?output=Pdf" + body,
        "https://127.0.0.1:" + port + "/v1/doc?%6Futput=%70df" + body,
        "https://127.0.0.1:" + port + "/v1/doc?output=csv&output=pdf" + body,
    };
    Captured log;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        Outcome outcome = start(urls[i]);
        ASSERT_EQ(dialog_names().size(), i + 1) << urls[i];
        // Panel i belongs to URL i, because the list of panels grows over the whole loop.
        ASSERT_NO_FATAL_FAILURE(answer_dialog(i, std::nullopt));
        ASSERT_TRUE(outcome.ready());
        auto result = outcome.get();
        ASSERT_TRUE(result.has_value()) << urls[i] << ": " << result.error();
        // A cancelled panel answers false, not an error.
        EXPECT_FALSE(*result) << "cancelled";
    }
    log.take();
    EXPECT_EQ(servers->requests().size(), urls.size());
    // Without Content-Disposition the proposed name is the default "Monatsbericht.pdf".
    EXPECT_TRUE(log.out.ends_with("[desktop][pdf-download] Cancelled for Monatsbericht.pdf\n"));
}

// A deployment may write the API host in capitals: the host still matches, whatever the case
// on either side, and the refusal names it in lower case.
TEST_F(ApiPdf, AnApiHostWrittenInCapitalsStillMatches) {
    const std::string port = std::to_string(servers->port());
    settings.api_host = "LocalHost";
    Captured log;
    for (const std::string host : {"localhost", "LOCALHOST"}) {
        const std::size_t asked = dialog_names().size();
        Outcome outcome = start("https://" + host + ":" + port + "/v1/doc?output=pdf&body=pdf&size=10");
        ASSERT_EQ(dialog_names().size(), asked + 1) << host << ": " << (outcome.ready() ? error_of(outcome) : "");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(asked, std::nullopt));
        ASSERT_TRUE(outcome.ready());
        EXPECT_EQ(outcome.get(), CommandResult(false));
    }
    Outcome other = start("https://127.0.0.1:" + port + "/v1/doc?output=pdf&body=pdf&size=10");
    log.take();
    EXPECT_EQ(error_of(other), "Blocked PDF download outside localhost");
    // Only the two localhost requests reached the server; the refused one did not.
    EXPECT_EQ(servers->requests().size(), 2u);
}

TEST_F(ApiPdf, EachFailureHasItsOwnText) {
    struct Case {
        std::string name;
        std::string query;
        std::string error;  // empty: passes every test and reaches the save panel
        std::optional<std::string> token = "tok";
        std::chrono::milliseconds deadline = 90s;
        bool trust = true;
    };
    // A body of exactly big bytes passes and one of bigger bytes fails, with or without an
    // announced length.
    const std::string big = std::to_string(MiB100);
    const std::string bigger = std::to_string(MiB100 + 1);
    const std::vector<Case> cases = {
        {"404", "status=404&body=pdf&size=10", "PDF request returned HTTP 404 Not Found"},
        {"304", "status=304", "PDF request returned HTTP 304 Not Modified"},
        {"500 with an endless body", "status=500&body=zeros&size=" + bigger,
         "PDF request returned HTTP 500 Internal Server Error"},
        {"299", "status=299&body=pdf&size=10", ""},
        {"empty 204", "status=204", "Unexpected PDF payload size"},
        {"exactly 100 MiB", "body=pdf&size=" + big, ""},
        {"one byte more", "body=pdf&size=" + bigger, "Unexpected PDF payload size"},
        {"one byte more, unannounced", "body=pdf&nolength=1&size=" + bigger, "Unexpected PDF payload size"},
        {"HTML", "type=text/html&text=%3Chtml%3E", "Server response is not a PDF document"},
        {"PDF type in capitals with a charset", "type=APPLICATION/PDF%3B%20charset%3Dbinary&text=hello", ""},
        {"octet stream with the signature", "type=application/octet-stream&body=pdf&size=64", ""},
        {"no type, signature only", "body=pdf&size=64", ""},
        {"four bytes of signature", "type=text/plain&text=%25PDF", "Server response is not a PDF document"},
        {"non-ASCII content type", "type=application/pdf%C3%A4&text=hello",
         "Server response is not a PDF document"},
        {"body cut short", "body=pdf&size=5000&cut=100", "Failed reading PDF bytes: error decoding response body"},
        {"eleven redirects", "hops=11&body=pdf&size=10",
         "PDF request failed for " + redacted + ": error following redirect"},
        {"ten redirects", "hops=10&body=pdf&size=10", ""},
        {"untrusted certificate", "body=pdf&size=10",
         "PDF request failed for " + redacted + ": error sending request", "tok", 90s, false},
        {"token with a character outside visible ASCII", "body=pdf&size=10",
         "PDF request failed for " + redacted + ": builder error", "to\xc3\xa4k"},
        // The server holds back far longer than any deadline, so that only the deadline ends
        // the exchange; the one for the body leaves time for the headers on a busy machine.
        {"deadline before the headers", "delay=60&body=pdf&size=10",
         "PDF request failed for " + redacted + ": error sending request", "tok", 500ms},
        {"deadline while reading the body", "body=pdf&size=65536&stall=60",
         "Failed reading PDF bytes: error decoding response body", "tok", 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servers->clear_requests();
        settings.deadline = c.deadline;
        // An empty path leaves the test authority out, so the servers' certificates are rejected.
        settings.ca_file = c.trust ? servers->ca_file() : fs::path();
        // Panels are counted before each case because the list keeps every panel of the test.
        const std::size_t dialogs = dialog_names().size();
        Captured log;
        // The timing wraps start, which waits for the background work, so took covers the whole
        // exchange.
        const auto started = std::chrono::steady_clock::now();
        Outcome outcome = start(url(c.query), c.token);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.error.empty()) {
            ASSERT_EQ(dialog_names().size(), dialogs + 1) << "no save panel";
            ASSERT_NO_FATAL_FAILURE(answer_dialog(dialogs, std::nullopt));
            auto result = outcome.get();
            // Passing cases are cancelled at the panel, so the answer must be false rather than an
            // error.
            EXPECT_TRUE(result.has_value() && !*result) << (result ? "" : result.error());
        } else {
            EXPECT_EQ(error_of(outcome), c.error);
            EXPECT_EQ(dialog_names().size(), dialogs) << "no save panel after a failure";
        }
        log.take();
        // Every case must end well within 20 s, including those whose server holds back for 60.
        EXPECT_LT(took, 20s);
        if (c.deadline < 90s) {
            // For example, with 500 ms the whole exchange, headers and body, must end before 2 s.
            EXPECT_LT(took, c.deadline + 1500ms) << "one deadline for the whole exchange";
        }
        EXPECT_TRUE(log.out.starts_with("[desktop][pdf-download] Fetching " + redacted + "\n")) << log.out;
        EXPECT_EQ(log.err, "");
        // A token that cannot be a header value fails while the request is built, before anything
        // is sent.
        if (c.name.starts_with("token with")) {
            EXPECT_TRUE(servers->requests().empty());
        }
    }
}

TEST_F(ApiPdf, TheTokenIsTrimmedAndAnEmptyOneSendsNoHeader) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
    };
    const std::vector<Case> cases = {
        {"abc", "Bearer abc"},
        {" \t abc \n", "Bearer abc"},
        {"\xe3\x80\x80" "abc def" "\xc2\xa0", "Bearer abc def"},  // ideographic and no-break space
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
    };
    Captured log;
    // Each case opens exactly one panel, so panel i is case i's.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        servers->clear_requests();
        Outcome outcome = start(url("body=pdf&size=10"), cases[i].token);
        ASSERT_NO_FATAL_FAILURE(answer_dialog(i, std::nullopt));
        auto seen = servers->requests();
        ASSERT_EQ(seen.size(), 1u) << i;
        EXPECT_EQ(HttpsServers::header(seen[0], "Authorization"), cases[i].header) << i;
    }
}

TEST_F(ApiPdf, ARedirectToAnotherPortLosesTheToken) {
    const std::string elsewhere = servers->url("/v1/doc?output=pdf&body=pdf&size=10", 1);
    std::string escaped;
    // Escapes every non-alphanumeric byte as %XX, so the whole second URL fits into one query
    // value; ':' becomes "%3A" and '/' becomes "%2F".
    for (char c : elsewhere) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            escaped += c;
        } else {
            // hex holds '%', two hex digits and the terminator.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            escaped += hex;
        }
    }
    Captured log;
    Outcome outcome = start(url("status=302&location=" + escaped), "tok");
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "r.pdf"));
    ASSERT_TRUE(outcome.get().value_or(false));
    auto seen = servers->requests();
    // Two requests: the redirect from the first server and its target on the second.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["port"], servers->port(0));
    EXPECT_EQ(HttpsServers::header(seen[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(seen[1]["port"], servers->port(1));
    // The target differs only in port, and the token is still dropped.
    EXPECT_EQ(HttpsServers::header(seen[1], "Authorization"), std::nullopt);
}

TEST_F(ApiPdf, TheProposedNameComesFromContentDisposition) {
    struct Case {
        std::string cd;  // escaped for the query; empty: no header
        std::string name;
    };
    const std::vector<Case> cases = {
        {"attachment%3B%20filename%3D%22Bericht%20Mai.pdf%22", "Bericht Mai.pdf"},
        {"attachment%3B%20filename*%3DUTF-8''M%25C3%25A4rz.pdf", "M\xc3\xa4rz.pdf"},
        {"attachment%3B%20filename%3D%22..%2F..%2Fbin%2Fevil.pdf%22", "evil.pdf"},
        {"attachment%3B%20filename%3D%22%C3%A4.pdf%22", "Monatsbericht.pdf"},  // raw non-ASCII
        {"inline", "Monatsbericht.pdf"},
        {"", "Monatsbericht.pdf"},
        // A dot behind a line separator behind a dot stays off the front.
        {"attachment%3B%20filename*%3DUTF-8''.%25E2%2580%25A8.hidden", "hidden"},
        // Line separator and right-to-left override inside the name: the override, a format
        // character, becomes an underscore; the line separator stays in the name the dialog
        // gets, and the log line has its escaped form.
        {"attachment%3B%20filename*%3DUTF-8''a%25E2%2580%25A8b%25E2%2580%25AEfdp.exe",
         "a\u2028b_fdp.exe"},
    };
    std::vector<std::string> expected;
    Captured log;
    // The loop stops at the first case without a panel; expected already holds that case's name,
    // so the comparison below shows which case failed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string query = "body=pdf&size=10";
        if (!cases[i].cd.empty()) query += "&cd=" + cases[i].cd;
        Outcome outcome = start(url(query));
        expected.push_back(cases[i].name);
        if (dialog_names().size() != i + 1) break;
        // Each panel is cancelled, so the log gets a "Cancelled for" line with each name.
        answer_dialog(i, std::nullopt);
    }
    log.take();
    EXPECT_EQ(dialog_names(), expected);
    EXPECT_NE(log.out.find("[desktop][pdf-download] Cancelled for hidden\n"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("[desktop][pdf-download] Cancelled for a\\u{2028}b_fdp.exe\n"),
              std::string::npos)
        << log.out;
    // The raw line separator and the override never reach the log, only their escaped forms.
    EXPECT_EQ(log.out.find("\u2028"), std::string::npos);
    EXPECT_EQ(log.out.find("\u202E"), std::string::npos);
}

// A place that cannot be written: logged with the page's text, the user told over the window
// and asked again with the same name; the next place holds the document, byte for byte. Once
// more, and a cancel: the page hears of a cancel, so that it does not open the document's address
// on its own instead.
TEST_F(ApiPdf, APlaceThatCannotBeWrittenIsToldAndTheUserAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(open_window("main"));
    // 9 + 4991 = 5000 bytes, the size asked of the server, so the file must match the served body
    // byte for byte.
    const std::string document = "%PDF-1.7\n" + std::string(4991, '0');
    // Running counts over all places, since panels and messages accumulate across the test.
    std::size_t dialog = 0;
    std::size_t message = 0;
    // For each place, the first block answers the second panel with a writable target and the
    // second block cancels it.
    for (const UnwritablePlace& place : unwritable_places(dir.path())) {
        SCOPED_TRACE(place.name);
        const std::string logged = "[desktop][pdf-download] Failed writing PDF: " + place.reason() + "\n";
        const fs::path target = dir / "out" / (place.name + ".pdf");
        {
            Captured log;
            Outcome outcome = start(url("body=pdf&size=5000&type=application/pdf"));
            ASSERT_NO_FATAL_FAILURE(answer_dialog(dialog, place.folder / "a.pdf"));
            // The failed write does not answer the command; the user is told and asked again.
            EXPECT_FALSE(outcome.ready());
            ASSERT_EQ(messages().size(), message + 1);
            EXPECT_EQ(messages().back(), (Shown{"main", "Die Datei konnte nicht gespeichert werden.", place.reason()}));
            ASSERT_NO_FATAL_FAILURE(close_message(message++));
            // The failed place led to a second panel, two in all for this round.
            ASSERT_EQ(dialog_names().size(), dialog + 2);
            EXPECT_EQ(dialog_names().back(), "Monatsbericht.pdf");
            EXPECT_EQ(dialog_windows().back(), "main");
            ASSERT_NO_FATAL_FAILURE(answer_dialog(dialog + 1, target));
            dialog += 2;
            log.take();
            ASSERT_TRUE(outcome.ready());
            EXPECT_EQ(outcome.get(), CommandResult(true));
            EXPECT_EQ(read_file(target), document);
            EXPECT_EQ(log.err, logged);
            EXPECT_EQ(log.out, "[desktop][pdf-download] Fetching " + redacted + "\n"
                               "[desktop][pdf-download] Saved Monatsbericht.pdf (5000 bytes)\n");
        }
        {
            Captured log;
            Outcome outcome = start(url("body=pdf&size=10"));
            ASSERT_NO_FATAL_FAILURE(answer_dialog(dialog, place.folder / "a.pdf"));
            ASSERT_NO_FATAL_FAILURE(close_message(message++));
            // Cancelling the panel that follows the failure answers false, not the write error.
            ASSERT_NO_FATAL_FAILURE(answer_dialog(dialog + 1, std::nullopt));
            dialog += 2;
            log.take();
            ASSERT_TRUE(outcome.ready());
            EXPECT_EQ(outcome.get(), CommandResult(false));
            EXPECT_EQ(log.err, logged);
            EXPECT_TRUE(log.out.ends_with("[desktop][pdf-download] Cancelled for Monatsbericht.pdf\n")) << log.out;
        }
    }
    // No file was left in the read-only folder by any failed attempt.
    EXPECT_EQ(names_in(dir / "read-only"), std::vector<std::string>{});
}

TEST_F(ApiPdf, APanelThatCannotBeShownFailsAndLeavesNoFile) {
    {
        // The loop ends while the message of a failed place is up: the answer is the failure.
        write_file(dir / "a-file", "x");
        Captured log;
        Outcome outcome = start(url("body=pdf&size=10"));
        ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "a-file" / "a.pdf"));
        // After the loop ends, the panel that would follow the message cannot open, so the command
        // answers with the write failure.
        h.backend->loop_ended = true;
        ASSERT_NO_FATAL_FAILURE(close_message(0));
        // "a-file" is a regular file, so writing below it fails with "Not a directory".
        EXPECT_EQ(error_of(outcome), "Failed writing PDF: Not a directory");
    }
    {
        // No panel at all: the command does not hang. (The panel that could not open again keeps
        // its window's turn for good: this one is asked for over another window.)
        Captured log;
        // Uses the window "child-1", since the failed panel keeps "main"'s turn.
        Outcome outcome = start(url("body=pdf&size=10"), "tok", "child-1");
        EXPECT_EQ(error_of(outcome), "Save dialog channel closed: channel closed");
    }
    // Neither failure left a file in the output folder.
    EXPECT_TRUE(names_in(dir / "out").empty());
}

}  // namespace
}  // namespace quillaret::downloads::testing
