/*
 * Implements the API PDF page command in two stages. fetch_api_pdf accepts a URL only if it is
 * https, its host matches the configured API host and its query asks for PDF output; it then logs
 * a redacted form and sends a GET bounded by the deadline and max_pdf_bytes. Transport and status
 * failures become page error texts. The body is kept only when it is non-empty, within the limit
 * and typed or shaped as a PDF. download_api_pdf then clears the token and passes the body and the
 * cleaned name to save_through_dialog.
 */
#include <memory>
#include <utility>

#include "downloads/commands.hpp"
#include "downloads/filename.hpp"
#include "downloads/save_file.hpp"
#include "platform/http/http.hpp"
#include "platform/log.hpp"
#include "platform/text/text.hpp"
#include "platform/url/redact.hpp"
#include "platform/url/url.hpp"
#include "quillaret/deployment.hpp"

namespace quillaret::downloads {

namespace {

// True when a decoded query pair is named exactly "output" and its value is "pdf" in any ASCII
// case: "?id=7&output=PDF" passes, "?Output=pdf" does not.
bool has_pdf_marker(const url::Url& parsed) {
    if (!parsed.has_query()) return false;
    for (const auto& [name, value] : url::parse_form_urlencoded(parsed.query())) {
        if (name == "output" && text::ascii_lower(value) == "pdf") return true;
    }
    return false;
}

std::string status_text(long status) {
    return "PDF request returned HTTP " + std::to_string(status) + " " + std::string(http::reason_phrase(status));
}

// Only 200 to 299 count; any 3xx that reaches here is reported as a status error.
bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

PdfFetchSettings default_pdf_fetch_settings() {
    // The host is lower-cased here, and the empty ca_file means the system's trust store.
    return PdfFetchSettings{text::ascii_lower(deployment::api_host), std::chrono::seconds(90), {}};
}

std::string map_pdf_write_error(std::error_code error) {
    return "Failed writing PDF: " + error.message();
}

std::expected<FetchedPdf, std::string> fetch_api_pdf(std::string_view url,
                                                     const std::optional<std::string>& bearer_token,
                                                     const PdfFetchSettings& settings) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return std::unexpected("Invalid URL: " + std::string(url::describe(parsed.error())));
    // A host name is compared without regard to case on both sides: the deployment may write
    // the API host in capitals, the parser gives it in lower case.
    const std::string api_host = text::ascii_lower(settings.api_host);
    // Each of the three checks refuses on its own: an http URL or a missing output=pdf is blocked
    // just like a foreign host.
    if (parsed->scheme() != "https" || text::ascii_lower(parsed->host()) != api_host ||
        !has_pdf_marker(*parsed)) {
        // The text names the expected host, never the requested URL.
        return std::unexpected("Blocked PDF download outside " + api_host);
    }

    // The one log form of the URL: no query, so no document parameters and nothing secret.
    const std::string redacted = url::redact_url(*parsed);
    log::out("[desktop][pdf-download] Fetching " + redacted);

    http::Request request;
    request.url = parsed->str();
    request.deadline = settings.deadline;
    request.max_body_bytes = max_pdf_bytes;
    request.ca_file = settings.ca_file;
    // A token that is empty or only white space sends no bearer header at all.
    if (bearer_token) {
        std::string_view token = text::trim(*bearer_token);
        if (!token.empty()) request.bearer_token = std::string(token);
    }

    auto response = http::get(request);
    if (!response) {
        const http::Error& error = response.error();
        if (error.kind == http::ErrorKind::client) {
            return std::unexpected("Failed building HTTP client: " + std::string(error.description()));
        }
        // Without a head nothing arrived, so only the redacted URL and the transport description
        // are reported.
        if (error.head) {
            // The headers had arrived: their status is judged before the body's failure.
            if (!is_success(error.head->status)) return std::unexpected(status_text(error.head->status));
            if (error.kind == http::ErrorKind::body_too_large) {
                return std::unexpected(std::string("Unexpected PDF payload size"));
            }
            return std::unexpected("Failed reading PDF bytes: " + std::string(error.description()));
        }
        return std::unexpected("PDF request failed for " + redacted + ": " + std::string(error.description()));
    }
    if (!is_success(response->head.status)) return std::unexpected(status_text(response->head.status));

    std::string name(default_pdf_name);
    // The header counts only when it is readable header text; if it yields no name, the default
    // name stays.
    if (auto disposition = response->head.header("Content-Disposition");
        disposition && http::is_header_value_text(*disposition)) {
        if (auto from_header = parse_content_disposition_filename(*disposition)) name = *from_header;
    }
    std::string content_type;
    if (auto type = response->head.header("Content-Type"); type && http::is_header_value_text(*type)) {
        content_type = text::ascii_lower(*type);
    }

    std::string& body = response->body;
    // A 200 answer with an empty body is still refused.
    if (body.empty() || body.size() > max_pdf_bytes) {
        return std::unexpected(std::string("Unexpected PDF payload size"));
    }
    // Either signal is enough: a "Content-Type: application/pdf" header, or an octet-stream body
    // starting with "%PDF-".
    if (content_type.find("pdf") == std::string::npos && !body.starts_with("%PDF-")) {
        return std::unexpected(std::string("Server response is not a PDF document"));
    }
    return FetchedPdf{std::move(body), fit_filename(sanitize_filename(name))};
}

void download_api_pdf(platform::App app, std::string window, std::string url,
                      std::optional<std::string> bearer_token, CommandDone done,
                      const PdfFetchSettings& settings) {
    auto fetched = fetch_api_pdf(url, bearer_token, settings);
    // The token is cleared before the save dialog, which may stay open for a long time.
    bearer_token.reset();
    // A fetch failure answers done at once, and no dialog is shown.
    if (!fetched) return done(std::unexpected(std::move(fetched.error())));

    // The body is held once, by the continuation, until the file is written.
    auto body = std::make_shared<const std::string>(std::move(fetched->body));
    save_through_dialog(std::move(app), std::move(window), std::move(fetched->file_name), std::move(body),
                        SaveCommand{"[desktop][pdf-download]", map_pdf_write_error, true}, std::move(done));
}

}  // namespace quillaret::downloads
