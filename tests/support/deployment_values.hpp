// The deployment the tests were built for, in the forms the tests compare with: taken from the
// deployment settings, so that the tests hold for any deployment, not only the default one.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"
#include "quillaret/deployment.hpp"

namespace quillaret::testing::deployed {

inline std::string host_of(std::string_view address) {
    auto parsed = url::Url::parse(address);
    return parsed ? std::string(parsed->host()) : std::string();
}

inline std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Functions, not variables: tests use them in the initializers of their own tables, whose
// order against a header's variables and the URL library's own would not be defined.

// "https://app.example.com" (no trailing slash), as the program writes the configured origin:
// host in lower case, no default port.
inline const std::string& app_origin() {
    static const std::string value = [] {
        auto parsed = url::Url::parse(deployment::app_origin);
        return parsed ? parsed->origin() : std::string(deployment::app_origin);
    }();
    return value;
}
// The application's first page: its origin with the root path.
inline const std::string& app_home() {
    static const std::string value = app_origin() + "/";
    return value;
}
// The first page as log lines show an address: scheme, host and path, no port.
inline const std::string& app_home_logged() {
    static const std::string value = [] {
        auto parsed = url::Url::parse(deployment::app_origin);
        return parsed ? std::string(parsed->scheme()) + "://" + std::string(parsed->host()) + "/"
                      : std::string();
    }();
    return value;
}
inline const std::string& app_host() {
    static const std::string value = host_of(deployment::app_origin);
    return value;
}
// As addresses the program parsed give it: in lower case.
inline const std::string& api_host() {
    static const std::string value = host_of("https://" + std::string(deployment::api_host) + "/");
    return value;
}
inline const std::string& website() {
    static const std::string value{deployment::website};
    return value;
}
inline const std::string& website_domain() {
    static const std::string value{deployment::website_domain};
    return value;
}

}  // namespace quillaret::testing::deployed
