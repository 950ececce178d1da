// The geometry file: where it lives, how it is read and how it is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_descriptor.hpp"
#include "platform/files/new_file.hpp"
#include "shell/window_state.hpp"

namespace quillaret::shell {

namespace {

// The file holds a few dozen bytes; a bigger one is not what this program wrote, and reading
// it whole would cost memory and time for nothing.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

using Fd = platform::FileDescriptor;

// Reads the geometry file by events rather than into a DOM, because a DOM would silently keep
// the last of two equal keys and cannot tell 1280 from 1280.0 once stored as a double.
class GeometryReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Whether the whole value was one complete object or array; only then is `result` usable.
    bool complete() const noexcept { return m_complete; }
    const PersistedWindowState& result() const noexcept { return m_result; }
    const std::string& error() const noexcept { return m_error; }

    bool null() override { return scalar([&](Field) { return refuse("null"); }); }
    bool boolean(bool value) override {
        return scalar([&](Field field) {
            if (field != Field::maximized) return refuse("a boolean");
            m_result.maximized = value;
            return true;
        });
    }
    bool number_integer(number_integer_t value) override {
        // Only negative numbers (and -0) arrive here.
        return scalar([&](Field field) { return integer(field, value < 0, value < 0 ? 0 : static_cast<std::uint64_t>(value), value); });
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar([&](Field field) { return integer(field, false, value, 0); });
    }
    bool number_float(number_float_t, const string_t&) override {
        return scalar([&](Field) { return refuse("a floating-point number"); });
    }
    bool string(string_t&) override {
        return scalar([&](Field) { return refuse("a string"); });
    }
    bool binary(binary_t&) override {
        return scalar([&](Field) { return refuse("binary data"); });
    }

    bool start_object(std::size_t) override { return open(Shape::object); }
    bool start_array(std::size_t) override { return open(Shape::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (m_depth != 1) return true;  // a key inside a skipped value
        m_pending = field_named(name);
        if (m_pending == Field::skipped) return true;
        auto& seen = m_seen[static_cast<std::size_t>(m_pending)];
        if (seen) return fail("duplicate field `" + name + "`");
        seen = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        return fail(error.what());
    }

private:
    enum class Field : std::size_t { x, y, width, height, maximized, skipped };
    enum class Shape { none, object, array };

    static constexpr std::array<std::string_view, 5> field_names = {"x", "y", "width", "height",
                                                                    "maximized"};

    static Field field_named(std::string_view name) {
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            if (field_names[i] == name) return static_cast<Field>(i);
        }
        return Field::skipped;
    }

    bool fail(std::string text) {
        if (m_error.empty()) m_error = std::move(text);
        return false;
    }
    bool refuse(std::string_view kind) {
        return fail("invalid type: " + std::string(kind) + ", expected struct PersistedWindowState field");
    }

    // The field that a value at the top level of the container fills, or `skipped`.
    template <class Assign>
    bool scalar(Assign assign) {
        if (m_depth == 0) return fail("invalid type: expected struct PersistedWindowState");
        if (m_depth > 1) return true;  // inside a skipped value
        if (m_shape == Shape::object) {
            return m_pending == Field::skipped ? true : assign(m_pending);
        }
        if (m_index >= field_names.size()) return fail("invalid length, expected 5 elements");
        return assign(static_cast<Field>(m_index++));
    }

    bool integer(Field field, bool negative, std::uint64_t magnitude, std::int64_t signed_value) {
        switch (field) {
            case Field::x:
            case Field::y: {
                std::int32_t value = 0;
                if (negative) {
                    if (signed_value < std::numeric_limits<std::int32_t>::min()) return fail("x or y out of range");
                    value = static_cast<std::int32_t>(signed_value);
                } else {
                    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                        return fail("x or y out of range");
                    }
                    value = static_cast<std::int32_t>(magnitude);
                }
                (field == Field::x ? m_result.x : m_result.y) = value;
                return true;
            }
            case Field::width:
            case Field::height:
                if (negative) return fail("invalid value: negative size");
                if (magnitude > std::numeric_limits<std::uint32_t>::max()) return fail("size out of range");
                (field == Field::width ? m_result.width : m_result.height) =
                    static_cast<std::uint32_t>(magnitude);
                return true;
            case Field::maximized: return refuse("an integer");
            case Field::skipped: return true;
        }
        return fail("unknown field");
    }

    bool open(Shape shape) {
        if (m_depth == 0) {
            m_shape = shape;
            m_depth = 1;
            return true;
        }
        if (m_depth == 1) {
            // A container as a field's value, or as an array element, is refused; as the value of
            // another key it is skipped.
            if (m_shape == Shape::array || m_pending != Field::skipped) {
                return refuse(shape == Shape::object ? "a map" : "a sequence");
            }
        }
        ++m_depth;
        return true;
    }

    bool close() {
        if (--m_depth > 0) return true;
        if (m_shape == Shape::array) {
            if (m_index != field_names.size()) return fail("invalid length, expected 5 elements");
        } else {
            for (std::size_t i = 0; i < m_seen.size(); ++i) {
                if (!m_seen[i]) return fail("missing field `" + std::string(field_names[i]) + "`");
            }
        }
        m_complete = true;
        return true;
    }

    PersistedWindowState m_result;
    std::string m_error;
    Shape m_shape = Shape::none;
    std::size_t m_depth = 0;  // containers open, the outermost one included
    Field m_pending = Field::skipped;  // object form: the field the next top-level value fills
    std::size_t m_index = 0;           // array form: the next element's field
    std::array<bool, 5> m_seen{};
    bool m_complete = false;
};

// The whole file, or none when it is not a regular file (a link, a FIFO, a device, a folder),
// cannot be read to its end, or is larger than the bound. Never blocks: a FIFO or a device is
// opened without waiting and refused before anything is read from it.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > MAX_FILE_BYTES) {
        return std::nullopt;
    }
    // The size may change while it is read: the bound holds for what is read, not for fstat.
    std::string content;
    std::array<char, 8192> buffer;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return content;
        if (content.size() + static_cast<std::size_t>(got) > MAX_FILE_BYTES) return std::nullopt;
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// Whether the path may be replaced: nothing is there, or a regular file of this user. Anything
// else (a link, a FIFO, a device, someone else's file) was put there by someone else on purpose
// and is left alone.
bool may_replace(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Replaces the file whole: the bytes go to a new file beside it, which is then renamed over the
// path. A rename replaces the name itself, so a link placed there since the check is replaced,
// never written through, and a reader sees the old file or the new one, never a torn one.
void replace_file(const std::filesystem::path& path, std::string_view bytes) {
    if (!may_replace(path)) return;
    std::filesystem::path temporary = path;
    temporary.replace_filename("." + path.filename().native() + ".tmp");
    // One fixed name, so that a crash leaves at most one behind, cleared at the next write.
    (void)::unlink(temporary.c_str());
    // Not synced: the file is written on the main thread at every move and resize of the window,
    // and a crash that loses the last geometry costs little.
    (void)platform::replace_file(path, bytes, {.mode = 0666, .sync = platform::Sync::no, .temporary = temporary});
}

}  // namespace

std::optional<std::filesystem::path> window_state_path(platform::App& app) {
    auto folder = app.backend().app_config_dir();
    if (!folder) return std::nullopt;
    return *folder / WINDOW_STATE_FILE_NAME;
}

std::expected<PersistedWindowState, std::string> parse_persisted_window_state(
    std::string_view text) {
    // The JSON library skips a leading byte order mark and takes a NUL byte for the end of the
    // input; neither may pass here. Valid JSON has no raw NUL anywhere.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
        return std::unexpected("expected value at line 1 column 1");
    }
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected("control character in the file");
    }
    GeometryReader reader;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed || !reader.complete()) {
        return std::unexpected(reader.error().empty() ? std::string("invalid geometry file")
                                                      : reader.error());
    }
    return reader.result();
}

std::string serialize_persisted_window_state(const PersistedWindowState& geometry) {
    return "{\n"
           "  \"x\": " + std::to_string(geometry.x) + ",\n"
           "  \"y\": " + std::to_string(geometry.y) + ",\n"
           "  \"width\": " + std::to_string(geometry.width) + ",\n"
           "  \"height\": " + std::to_string(geometry.height) + ",\n"
           "  \"maximized\": " + (geometry.maximized ? "true" : "false") + "\n"
           "}";
}

void write_persisted_window_state(platform::App& app, const PersistedWindowState& geometry) {
    const auto path = window_state_path(app);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    replace_file(*path, serialize_persisted_window_state(geometry));
}

std::optional<PersistedWindowState> read_saved_geometry(platform::App& app) {
    const auto path = window_state_path(app);
    if (!path) return std::nullopt;
    const auto text = read_small_regular_file(*path);
    if (!text) return std::nullopt;
    auto parsed = parse_persisted_window_state(*text);
    if (!parsed || !is_restorable_size(parsed->width, parsed->height)) return std::nullopt;
    return *parsed;
}

}  // namespace quillaret::shell
