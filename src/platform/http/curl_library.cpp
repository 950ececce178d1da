/*
 * Loads libcurl at run time with dlopen, binds each needed entry point by name into a CurlLibrary,
 * checks the library's version against oldest_curl_version and runs its global init, returning the
 * first problem as text. curl_library loads it once per process and hands every caller the same
 * result, success or failure.
 */
#include "platform/http/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace quillaret::http {

namespace {

std::string loader_error() {
    // dlerror can return null when no error is pending, so a fallback text is used.
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

// The version number packs major, minor and patch one byte each, e.g. 0x075100 gives "7.81.0".
std::string version_text(unsigned number) {
    return std::to_string((number >> 16) & 0xff) + "." + std::to_string((number >> 8) & 0xff) + "." +
           std::to_string(number & 0xff);
}

}  // namespace

std::expected<CurlLibrary, std::string> load_curl_library(const char* file) {
    // Never unloaded: its threads and handlers may outlive any one request.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected("libcurl could not be loaded: " + loader_error());

    CurlLibrary library;
    std::string missing;
    // Each symbol is looked up and cast to its field's pointer type; only the first missing name
    // is kept for the error message.
    auto bind = [&]<typename Entry>(Entry& entry, const char* name) {
        entry = reinterpret_cast<Entry>(::dlsym(handle, name));
        if (entry == nullptr && missing.empty()) missing = name;
    };
    bind(library.global_init, "curl_global_init");
    bind(library.version_info, "curl_version_info");
    bind(library.easy_init, "curl_easy_init");
    bind(library.easy_setopt, "curl_easy_setopt");
    bind(library.easy_perform, "curl_easy_perform");
    bind(library.easy_getinfo, "curl_easy_getinfo");
    bind(library.easy_strerror, "curl_easy_strerror");
    bind(library.easy_cleanup, "curl_easy_cleanup");
    bind(library.slist_append, "curl_slist_append");
    bind(library.slist_free_all, "curl_slist_free_all");
    bind(library.url, "curl_url");
    bind(library.url_set, "curl_url_set");
    bind(library.url_get, "curl_url_get");
    bind(library.url_cleanup, "curl_url_cleanup");
    bind(library.free_text, "curl_free");
    if (!missing.empty()) {
        return std::unexpected(std::string(file) + " is not a usable libcurl: it has no " + missing);
    }

    // The version is checked before global_init runs; a null result or an older number fails.
    const curl_version_info_data* version = library.version_info(CURLVERSION_NOW);
    if (version == nullptr || version->version_num < oldest_curl_version) {
        const std::string found = version != nullptr ? version_text(version->version_num) : "an unknown version";
        return std::unexpected("libcurl " + version_text(oldest_curl_version) + " or newer is needed, " +
                               file + " is " + found);
    }
    if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return std::unexpected("libcurl (" + std::string(file) + ") could not be initialised");
    }
    return library;
}

const std::expected<CurlLibrary, std::string>& curl_library() {
    // The name the library's package installs, the one its development files link against.
    static const std::expected<CurlLibrary, std::string> library = load_curl_library("libcurl.so.4");
    return library;
}

}  // namespace quillaret::http
