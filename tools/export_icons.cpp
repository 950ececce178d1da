// Writes the mark at a given size as raw RGBA, and packs PNG images into an .icns container.
// icons/make-icons.sh drives it; ImageMagick turns the raw pixels into PNG and ICO files.
//
//   quillaret_export_icons rgba SIZE OUT
//   quillaret_export_icons icns OUT TYPE=PNG-FILE...   (TYPE: a four-letter icns entry type)
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "context/icon.hpp"

namespace {

int usage() {
    std::cerr << "usage: quillaret_export_icons rgba SIZE OUT\n"
                 "       quillaret_export_icons icns OUT TYPE=PNG-FILE...\n";
    return 2;
}

void put_u32_be(std::vector<char>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

int write_rgba(const std::string& size_text, const std::string& path) {
    const long size = std::strtol(size_text.c_str(), nullptr, 10);
    if (size < 1 || size > 4096) return usage();
    std::vector<char> pixels;
    pixels.reserve(static_cast<std::size_t>(size * size * 4));
    for (long y = 0; y < size; ++y) {
        for (long x = 0; x < size; ++x) {
            const auto p = quillaret::context::icon::pixel(static_cast<std::uint32_t>(size),
                                                           static_cast<std::uint32_t>(x),
                                                           static_cast<std::uint32_t>(y));
            pixels.insert(pixels.end(), p.begin(), p.end());
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    return out ? 0 : 1;
}

// An .icns file: "icns", total length, then entries of type, length (header included), data.
int write_icns(const std::string& path, int count, char** entries) {
    std::vector<char> body;
    for (int i = 0; i < count; ++i) {
        const std::string entry = entries[i];
        const auto eq = entry.find('=');
        if (eq != 4) return usage();
        std::ifstream in(entry.substr(5), std::ios::binary);
        if (!in) {
            std::cerr << "quillaret_export_icons: cannot read " << entry.substr(5) << "\n";
            return 1;
        }
        const std::vector<char> png((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
        body.insert(body.end(), entry.begin(), entry.begin() + 4);
        put_u32_be(body, static_cast<std::uint32_t>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    std::vector<char> file = {'i', 'c', 'n', 's'};
    put_u32_be(file, static_cast<std::uint32_t>(body.size() + 8));
    file.insert(file.end(), body.begin(), body.end());
    std::ofstream out(path, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "rgba") return write_rgba(argv[2], argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "icns") return write_icns(argv[2], argc - 3, argv + 3);
    return usage();
}
