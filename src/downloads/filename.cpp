#include "downloads/filename.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>  // FICLONE
#endif

#include <unicode/uchar.h>

#include "platform/file_descriptor.hpp"
#include "platform/files/new_file.hpp"
#include "platform/posix_io.hpp"
#include "platform/url/url.hpp"

namespace quillaret::downloads {

namespace {

// Last component of a text read as a path: split at every slash, drop
// empty pieces and pieces that are exactly ".", none if nothing is left or the last piece is "..".
std::optional<std::string_view> last_component(std::string_view text) noexcept {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            slash = text.size();
        }
        const std::string_view piece = text.substr(start, slash - start);
        if (!piece.empty() && piece != ".") {
            last = piece;
        }
        if (slash == text.size()) {
            break;
        }
        start = slash + 1;
    }
    if (!last || *last == "..") {
        return std::nullopt;
    }
    return last;
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

// "%" and two hexadecimal digits (either case) become that byte; anything else stays, "+" too.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Removes every double quote at the start and at the end (all of them, not one pair).
std::string_view trim_quotes(std::string_view text) noexcept {
    const std::size_t begin = text.find_first_not_of('"');
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of('"');
    return text.substr(begin, end - begin + 1);
}

// The value of a parameter part that begins with exactly `lower` or exactly `upper`.
std::optional<std::string_view> parameter_value(std::string_view part, std::string_view lower,
                                                std::string_view upper) noexcept {
    if (part.starts_with(lower) || part.starts_with(upper)) {
        return part.substr(lower.size());
    }
    return std::nullopt;
}

template <class Visit>
void for_each_part(std::string_view value, Visit&& visit) {
    std::size_t start = 0;
    while (true) {
        std::size_t semicolon = value.find(';', start);
        if (semicolon == std::string_view::npos) {
            semicolon = value.size();
        }
        if (visit(value.substr(start, semicolon - start))) {
            return;
        }
        if (semicolon == value.size()) {
            return;
        }
        start = semicolon + 1;
    }
}

std::error_code copy_buffered(int from, int to) {
    constexpr std::size_t buffer_size = 256 * 1024;
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    while (true) {
        const ssize_t n = ::read(from, buffer.get(), buffer_size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return platform::errno_code();
        }
        if (n == 0) {
            return {};
        }
        if (auto error = platform::write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
            return error;
        }
    }
}

enum class KernelCopy : unsigned char { done, not_supported };

// copy_file_range(2): the kernel copies (and may share extents or copy on the server side).
// "Not supported" is answered only before the first byte was copied, so that the buffered copy
// can start from the beginning.
KernelCopy copy_in_kernel(int from, int to, std::error_code& error) noexcept {
#if defined(__linux__)
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            // End of file; a file system that reports sizes it cannot copy (procfs and the
            // like) answers 0 at once, so an empty result is checked by reading.
            return copied == 0 ? KernelCopy::not_supported : KernelCopy::done;
        }
        if (errno == EINTR) {
            continue;
        }
        if (copied == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                            errno == EPERM || errno == EBADF)) {
            return KernelCopy::not_supported;
        }
        error = platform::errno_code();
        return KernelCopy::done;
    }
#else
    (void)from;
    (void)to;
    (void)error;
    return KernelCopy::not_supported;
#endif
}

// Opens `source` for reading; only a regular file, whose permission bits come in `permissions`.
std::error_code open_source(const std::filesystem::path& source, platform::FileDescriptor& from,
                            mode_t& permissions) {
    // O_NONBLOCK so that a FIFO in the source's place is refused below instead of waiting for
    // a writer; it changes nothing for a regular file.
    from.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!from) {
        return platform::errno_code();
    }
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) {
        return platform::errno_code();
    }
    if (!S_ISREG(status.st_mode)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    permissions = status.st_mode & 07777;
    return {};
}

// The bytes of `from` to `to`, whose file offsets are at the start.
std::error_code copy_contents(int from, int to, detail::CopyMethod method) {
    if (method == detail::CopyMethod::fastest) {
#if defined(__linux__) && defined(FICLONE)
        // Share the extents on file systems that can (btrfs, XFS); any refusal just means no.
        if (::ioctl(to, FICLONE, from) == 0) {
            return {};
        }
#endif
        std::error_code error;
        if (copy_in_kernel(from, to, error) == KernelCopy::done) {
            return error;
        }
    }
    return copy_buffered(from, to);
}

// The copy step of move_or_copy_file. A destination that exists and is no regular file (a device
// the user named, say) has no content to lose and is written as it is. Anything else gets a new
// file beside it, renamed over it once it is whole and on the disk: a copy that fails leaves a
// file the user already has there as it was, and leaves no part of the new one behind.
std::error_code copy_into_place(const std::filesystem::path& source, const std::filesystem::path& destination) {
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        return detail::copy_file(source, destination);
    }
    platform::FileDescriptor from;
    mode_t permissions = 0;
    if (auto error = open_source(source, from, permissions)) {
        return error;
    }
    platform::NewFile file;
    if (auto error = file.create_beside(destination, permissions)) {
        return error;
    }
    // Creation was subject to the umask: set the source's bits.
    if (::fchmod(file.fd(), permissions) != 0) {
        return platform::errno_code();
    }
    if (auto error = copy_contents(from.get(), file.fd(), detail::CopyMethod::fastest)) {
        return error;
    }
    if (auto error = file.close(platform::Sync::yes)) {
        return error;
    }
    return file.rename_to(destination);
}

}  // namespace


bool is_unsafe_filename_char(char32_t c) noexcept {
    switch (c) {
    case U'/':
    case U'\\':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
        return true;
    default:
        // Format characters draw nothing yet change how a name reads: a right-to-left override
        // shows "hidden<U+202E>txt.exe" as "hiddenexe.txt".
        return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
    }
}

char32_t replace_unsafe_filename_char(char32_t c) noexcept {
    return is_unsafe_filename_char(c) ? U'_' : c;
}

std::string sanitize_filename(std::string_view name) {
    const std::string text = detail::to_valid_utf8(name);
    // 1. The last component of the input read as a path, or else the whole input.
    std::string_view component = last_component(text).value_or(std::string_view(text));
    // 2. Trim.
    component = detail::trim(component);
    // 3. Replace each unsafe character (the text is valid UTF-8 by now).
    std::string replaced;
    replaced.reserve(component.size());
    for (std::size_t i = 0; i < component.size();) {
        const text::Utf8Scalar d = text::decode_utf8(component, i);
        const char32_t c = replace_unsafe_filename_char(d.value);
        if (c == d.value) {
            replaced.append(component.substr(i, d.length));
        } else {
            text::append_utf8(replaced, c);
        }
        i += d.length;
    }
    // 4. and 5. Remove every full stop at the start (only U+002E) and trim again, until the
    // name starts with neither: a dot behind white space behind a dot (". .env") would
    // otherwise come back to the front once that white space is trimmed.
    std::string_view rest(replaced);
    for (;;) {
        const std::size_t before = rest.size();
        rest.remove_prefix(std::min(rest.find_first_not_of('.'), rest.size()));
        rest = detail::trim(rest);
        if (rest.size() == before) break;
    }
    // 6. The default name if nothing is left.
    if (rest.empty()) {
        return std::string(default_filename);
    }
    return std::string(rest);
}

std::string fit_filename(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    const std::string text = detail::to_valid_utf8(name);
    const std::string_view whole(text);
    // The longest prefix of `part` that ends at a character boundary, fits in `limit` and
    // leaves no white space or dot hanging at its end.
    const auto prefix = [](std::string_view part, std::size_t limit) {
        std::size_t end = 0;
        std::size_t kept = 0;
        while (end < part.size()) {
            const text::Utf8Scalar c = text::decode_utf8(part, end);
            if (end + c.length > limit) break;
            end += c.length;
            if (!is_white_space(c.value) && c.value != U'.') kept = end;
        }
        return part.substr(0, kept);
    };
    constexpr std::size_t max_extension_bytes = 33;  // the dot and 32 bytes
    const std::size_t dot = whole.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && whole.size() - dot <= max_extension_bytes &&
        whole.size() - dot < max_bytes) {
        const std::string_view extension = whole.substr(dot);
        const std::string_view stem = prefix(whole.substr(0, dot), max_bytes - extension.size());
        if (!stem.empty()) return std::string(stem) + std::string(extension);
    }
    return std::string(prefix(whole, max_bytes));
}

std::string fallback_filename_from_url(std::string_view url_text) {
    // 1. An absolute URL, no base.
    const auto parsed = url::Url::parse(url_text);
    if (!parsed) {
        return std::string(default_filename);
    }
    // 2. No path made of segments (mailto:, data:).
    if (parsed->has_opaque_path()) {
        return std::string(default_filename);
    }
    // 3. The last segment that is not empty, as serialised (percent-encoded).
    const std::vector<std::string_view> segments = parsed->path_segments();
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (!it->empty()) {
            return sanitize_filename(*it);
        }
    }
    // 4. Every segment empty ("/", "//").
    return std::string(default_filename);
}

std::optional<std::string> parse_content_disposition_filename(std::string_view header_value) {
    std::optional<std::string> result;

    // Pass 1: the extended parameter. Quotes do not protect a semicolon.
    for_each_part(header_value, [&](std::string_view part) {
        const auto value = parameter_value(detail::trim(part), "filename*=", "FILENAME*=");
        if (!value) {
            return false;
        }
        std::string_view text = trim_quotes(detail::trim(*value));
        if (text.starts_with("UTF-8''") || text.starts_with("utf-8''")) {
            text.remove_prefix(7);
        }
        const std::string decoded = percent_decode(text);
        if (!detail::is_valid_utf8(decoded)) {
            return false;  // skip this part, go on with the next
        }
        result = sanitize_filename(decoded);
        return true;  // ends the whole function, also for an empty name
    });
    if (result) {
        return result;
    }

    // Pass 2: the plain parameter, taken as it stands (no percent-decoding, no unescaping).
    for_each_part(header_value, [&](std::string_view part) {
        const auto value = parameter_value(detail::trim(part), "filename=", "FILENAME=");
        if (!value) {
            return false;
        }
        const std::string_view text = trim_quotes(detail::trim(*value));
        if (text.empty()) {
            return false;
        }
        result = sanitize_filename(text);
        return true;
    });
    return result;
}

std::error_code move_or_copy_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // 1. Rename, replacing a file at the destination.
    if (::rename(source.c_str(), destination.c_str()) == 0) {
        return {};
    }
    // 2. Copy; its error comes back unchanged, the rename's is dropped.
    if (auto error = copy_into_place(source, destination)) {
        return error;
    }
    // 3. Delete the source; a failure leaves it behind and is no failure of the move.
    ::unlink(source.c_str());
    return {};
}

namespace detail {

std::error_code copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                          CopyMethod method) {
    platform::FileDescriptor from;
    mode_t permissions = 0;
    if (auto error = open_source(source, from, permissions)) {
        return error;
    }
    platform::FileDescriptor to(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, permissions));
    if (!to) {
        return platform::errno_code();
    }
    // Creation was subject to the umask, and an existing file kept its own bits: set them.
    // Only on a regular file: a device node (the destination may be one) keeps its own.
    struct stat destination_status {};
    if (::fstat(to.get(), &destination_status) != 0) {
        return platform::errno_code();
    }
    if (S_ISREG(destination_status.st_mode) && ::fchmod(to.get(), permissions) != 0) {
        return platform::errno_code();
    }
    if (auto error = copy_contents(from.get(), to.get(), method)) {
        return error;
    }
    return to.close();
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    text::append_valid_utf8(out, text);
    return out;
}

}  // namespace detail

}  // namespace quillaret::downloads
