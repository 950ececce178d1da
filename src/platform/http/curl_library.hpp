#pragma once
// libcurl, bound when the first request is made instead of when the program starts. Linked in,
// it brings its whole chain of libraries (two TLS stacks, LDAP, SASL, Kerberos, SSH, RTMP) to
// be loaded and relocated before main on every start, the window's included, while the first
// request is only ever made later, by a worker.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace quillaret::http {

// The entry points of libcurl this client uses.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free_text = nullptr;
};

// The oldest libcurl with everything the client relies on: the protocol list by name, which
// keeps an https-only request from being carried over any other protocol.
inline constexpr unsigned oldest_curl_version = 0x075500;  // 7.85.0

// Loads the library `file` (a name the dynamic loader looks up, or a path), binds every entry
// point, checks its version and initialises it; or says why it cannot be used.
std::expected<CurlLibrary, std::string> load_curl_library(const char* file);

// The process's libcurl, loaded by the first caller, on whatever thread that is.
const std::expected<CurlLibrary, std::string>& curl_library();

}  // namespace quillaret::http
