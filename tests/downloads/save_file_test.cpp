// Files put where the user chose, when the program ends in the middle of writing one: the write
// is finished before the process ends, and once the end has begun none starts. Real files; the
// end is played in a child process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "downloads/save_file.hpp"
#include "fixture.hpp"
#include "support/ending.hpp"

namespace quillaret::downloads::testing {
namespace {

using quillaret::testing::after_the_end_began;
using quillaret::testing::end_in_the_middle;

std::string payload() {
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    return bytes;
}

dev_t device_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

TEST(SaveFileAtTheEnd, AWriteUnderWayIsFinishedAndNoneStartsOnceTheEndHasBegun) {
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const std::string bytes = payload();
    // A document is written whole through a temporary file; so is a staged download copied from
    // another file system (on the same one it is renamed, which cannot be caught half done).
    struct Case {
        const char* name;
        fs::path staged;  // empty: a document written whole
    };
    std::vector<Case> cases = {{"document", {}}};
    const fs::path shm = "/dev/shm";
    if (fs::is_directory(shm) && device_of(shm) != device_of(dir.path())) {
        cases.push_back({"staged download from another file system",
                         shm / ("quillaret-save-test-" + std::to_string(::getpid()))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = out / "Bericht Mai.pdf";
        write_file(target, "the older report, which stays whole until the new one is complete");
        if (!c.staged.empty()) write_file(c.staged, bytes);

        const auto ending = end_in_the_middle(
            [&] {
                const std::error_code error =
                    c.staged.empty() ? write_new_file(target, bytes) : save_staged_file(c.staged, target);
                if (error) std::fprintf(stderr, "%s\n", error.message().c_str());
            },
            1);
        EXPECT_TRUE(ending.paused) << "the end began before the write did";
        EXPECT_EQ(ending.status, 7);
        // Finished: the whole new file, and no hidden temporary file beside it.
        EXPECT_EQ(names_in(out), std::vector<std::string>{"Bericht Mai.pdf"});
        EXPECT_TRUE(read_file(target) == bytes) << "the file holds " << fs::file_size(target) << " bytes";
        if (!c.staged.empty()) {
            EXPECT_FALSE(fs::exists(c.staged));
        }

        // Once the end has begun, nothing is written and the staged file stays.
        const std::string older = "the older report again";
        write_file(target, older);
        if (!c.staged.empty()) write_file(c.staged, bytes);
        EXPECT_EQ(after_the_end_began([&] {
                      const std::error_code error =
                          c.staged.empty() ? write_new_file(target, bytes) : save_staged_file(c.staged, target);
                      return error.message();
                  }),
                  std::make_error_code(std::errc::operation_canceled).message());
        EXPECT_EQ(names_in(out), std::vector<std::string>{"Bericht Mai.pdf"});
        EXPECT_EQ(read_file(target), older);
        if (!c.staged.empty()) {
            EXPECT_TRUE(read_file(c.staged) == bytes);
            std::error_code ignored;
            fs::remove(c.staged, ignored);
        }
    }
}

}  // namespace
}  // namespace quillaret::downloads::testing
