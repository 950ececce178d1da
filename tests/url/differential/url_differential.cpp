// The library's side of the differential test (run.py): reads lines "hex(input)<TAB>hex(base)"
// (the base may be empty) and prints, per line, "FAIL", "BASEFAIL", or the serialisation, host,
// path, query ("?..." or "-"), fragment ("#..." or "-") and origin, separated by tabs.
#include <iostream>
#include <optional>
#include <string>

#include "platform/url/url.hpp"

namespace {
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}
}  // namespace

int main() {
    using quillaret::url::Url;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto tab = line.find('\t');
        const std::string input = unhex(line.substr(0, tab));
        const std::string base_text = tab == std::string::npos ? "" : unhex(line.substr(tab + 1));
        std::optional<Url> base;
        if (!base_text.empty()) {
            auto parsed = Url::parse(base_text);
            if (!parsed) {
                std::cout << "BASEFAIL\n";
                continue;
            }
            base = std::move(*parsed);
        }
        const auto url = Url::parse(input, base ? &*base : nullptr);
        if (!url) {
            std::cout << "FAIL\n";
            continue;
        }
        std::cout << url->href() << '\t' << url->host() << '\t' << url->path() << '\t';
        if (url->has_query()) {
            std::cout << '?' << url->query();
        } else {
            std::cout << '-';
        }
        std::cout << '\t';
        if (url->has_fragment()) {
            std::cout << '#' << url->fragment();
        } else {
            std::cout << '-';
        }
        std::cout << '\t' << url->origin() << '\n';
    }
}
