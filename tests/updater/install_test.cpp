#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>

#include <random>
#include <thread>

#include "platform/updater/install.hpp"
#include "support.hpp"

namespace quillaret::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::executable;
using testing::fake_program;
using testing::make_archive;
using testing::run_program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;


// What `folder` holds: relative path -> "file:<content>", "link:<target>" or "dir".
std::map<std::string, std::string> listing(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            entries[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "dir";
        } else {
            entries[name] = "file:" + read_file(entry.path());
        }
    }
    return entries;
}

std::string release_archive(const std::string& version) {
    return make_archive({
        ArchiveEntry::folder("./"),
        ArchiveEntry::file("./quillaret-desktop", fake_program(version), 0755),
        ArchiveEntry::file("./share/notes.txt", "notes of " + version),
    });
}

// An installed program as `cmake --install` lays it out under a prefix.
class InstalledProgram : public ::testing::Test {
protected:
    TempDir dir;
    fs::path prefix = dir.path() / "prefix";
    fs::path lib = prefix / "lib";
    ProgramLocation program{lib / "quillaret-desktop", "quillaret-desktop"};
    fs::path launcher = prefix / "bin" / "quillaret-desktop";

    void SetUp() override {
        fs::permissions(dir.path(), executable);  // other users may look in, not write
        write_file(program.folder / program.executable, fake_program("0.1.1"), executable);
        write_file(program.folder / "share" / "notes.txt", "notes of 0.1.1");
        fs::create_directories(launcher.parent_path());
        fs::create_symlink("../lib/quillaret-desktop/quillaret-desktop", launcher);
    }

    // Only the program folder and the lock file: no staging or previous folder left behind.
    void expect_nothing_beside_the_program() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(lib)) names.insert(entry.path().filename().string());
        names.erase(".quillaret-desktop.update-lock");
        EXPECT_EQ(names, std::set<std::string>{"quillaret-desktop"});
    }
};

TEST_F(InstalledProgram, InstallReplacesTheFolderForTheNextLaunchWhileTheRunningProgramKeepsItsFiles) {
    ASSERT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
    // The running program holds its executable open.
    const int running = ::open((program.folder / program.executable).c_str(), O_RDONLY);
    ASSERT_GE(running, 0);

    const auto installed = install_archive(release_archive("0.2.0"), program);
    ASSERT_TRUE(installed) << installed.error().message;

    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n") << "the next launch runs the new version";
    EXPECT_EQ(read_file(program.folder / "share" / "notes.txt"), "notes of 0.2.0");
    char old[128] = {};
    const ssize_t read = ::pread(running, old, sizeof old - 1, 0);
    ::close(running);
    EXPECT_EQ(std::string(old, read > 0 ? static_cast<std::size_t>(read) : 0), fake_program("0.1.1"))
        << "the old program's files were replaced, not overwritten";
    expect_nothing_beside_the_program();
}

TEST_F(InstalledProgram, RefusedArchivesLeaveTheProgramAsItWas) {
    const auto before = listing(program.folder);
    std::string noise(200'000, '\0');
    std::mt19937 random(7);
    for (auto& ch : noise) ch = static_cast<char>(random());
    const std::string incompressible = make_archive({ArchiveEntry::file("quillaret-desktop", noise, 0755)});
    const struct {
        const char* name;
        std::string archive;
        std::string error;
    } cases[] = {
        {"not an archive", "plain text, not gzip", "the update is not a gzip-compressed tar archive"},
        {"cut short", incompressible.substr(0, incompressible.size() / 2), "the update archive is damaged"},
        {"without the program", make_archive({ArchiveEntry::file("readme", "x")}),
         "the update archive does not hold the program quillaret-desktop"},
        {"program not executable", make_archive({ArchiveEntry::file("quillaret-desktop", "x", 0644)}),
         "the update archive does not hold the program quillaret-desktop"},
        {"program is a folder", make_archive({ArchiveEntry::folder("quillaret-desktop/")}),
         "the update archive does not hold the program quillaret-desktop"},
        {"parent path", make_archive({ArchiveEntry::file("quillaret-desktop", fake_program("9"), 0755),
                                      ArchiveEntry::file("../evil", "x")}),
         "the update archive holds a path that leaves its folder: ../evil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = install_archive(c.archive, program);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
        EXPECT_EQ(listing(program.folder), before);
        expect_nothing_beside_the_program();
    }
    EXPECT_FALSE(fs::exists(lib / "evil"));
}

TEST_F(InstalledProgram, SecondInstallationIsKeptOutWhileTheLockIsHeld) {
    const fs::path lock_file = lib / ".quillaret-desktop.update-lock";
    const int holder = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const auto refused = install_archive(release_archive("0.2.0"), program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "another installation of an update is already running");
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
    ::close(holder);

    EXPECT_TRUE(install_archive(release_archive("0.2.0"), program)) << "the lock is free again";
}

TEST_F(InstalledProgram, TwoInstallationsAtOnceNeverMix) {
    // Large enough that unpacking takes a while and the two overlap.
    auto archive_of = [](const std::string& version) {
        std::vector<ArchiveEntry> entries{ArchiveEntry::file("quillaret-desktop", fake_program(version), 0755)};
        for (int i = 0; i < 200; ++i) {
            entries.push_back(ArchiveEntry::file("data/" + std::to_string(i), std::string(20'000, version[2])));
        }
        return make_archive(entries);
    };
    const std::string archives[2] = {archive_of("0.2.0"), archive_of("0.3.0")};
    for (int round = 0; round < 5; ++round) {
        platform::Result<void> results[2];
        std::thread first([&] { results[0] = install_archive(archives[0], program); });
        std::thread second([&] { results[1] = install_archive(archives[1], program); });
        first.join();
        second.join();
        ASSERT_TRUE(results[0] || results[1]);
        for (const auto& result : results) {
            if (!result) {
                EXPECT_EQ(result.error().message, "another installation of an update is already running");
            }
        }
        // Whichever won, the folder is one whole release.
        const std::string output = run_program(launcher);
        ASSERT_TRUE(output == "quillaret-desktop 0.2.0\n" || output == "quillaret-desktop 0.3.0\n") << output;
        const char digit = output[output.size() - 4];
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(read_file(program.folder / "data" / std::to_string(i)), std::string(20'000, digit));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(program.folder / "data"), fs::directory_iterator{}), 200);
        expect_nothing_beside_the_program();
    }
}

TEST_F(InstalledProgram, FolderTheUserCannotWriteIsLeftToThePackageManager) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    if (::geteuid() != 0) {
        // Without root the folder is made read-only for the user running the test instead.
        fs::permissions(lib, fs::perms::owner_write, fs::perm_options::remove);
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string archive = release_archive("0.2.0");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(2);
        const auto result = install_archive(archive, program);
        const std::string message = result ? "installed" : result.error().message;
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(message, "the program folder " + program.folder.string() +
                           " cannot be replaced by this user; update quillaret desktop through the "
                           "system's package manager");
    fs::permissions(lib, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
}

TEST_F(InstalledProgram, FailedSwapPutsThePreviousFolderBack) {
    const auto before = listing(program.folder);
    // The two-step swap moves the program folder aside first; the new folder is missing, so
    // the second step fails and the first is undone.
    const auto swapped = detail::swap_folders(lib / "missing", program.folder, false);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, "cannot put the new program folder in place: No such file or directory");
    EXPECT_EQ(listing(program.folder), before);
    expect_nothing_beside_the_program();

    // Both ways of swapping leave the previous folder where the staged one was.
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "two renames");
        const fs::path staged = lib / "staged";
        write_file(staged / "quillaret-desktop", fake_program("0.4.0"), executable);
        const auto previous = detail::swap_folders(staged, program.folder, exchange);
        ASSERT_TRUE(previous) << previous.error().message;
        EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.4.0\n");
        EXPECT_EQ(listing(*previous), before);
        fs::remove_all(program.folder);
        fs::rename(*previous, program.folder);
    }
}

// ---- unpacking

class Unpack : public ::testing::Test {
protected:
    TempDir dir;
    fs::path destination = dir.path() / "new";
    void SetUp() override { fs::create_directory(destination); }
};

TEST_F(Unpack, RefusesEntriesThatReachOutsideItsFolder) {
    const std::string absolute = (dir.path() / "absolute-target").string();
    const auto program = ArchiveEntry::file("quillaret-desktop", "x", 0755);
    const struct {
        const char* name;
        std::vector<ArchiveEntry> entries;
        std::string error;
    } cases[] = {
        {"parent", {program, ArchiveEntry::file("../outside", "x")},
         "the update archive holds a path that leaves its folder: ../outside"},
        {"parent inside", {program, ArchiveEntry::file("lib/../../outside", "x")},
         "the update archive holds a path that leaves its folder: lib/../../outside"},
        {"absolute", {program, ArchiveEntry::file(absolute, "x")}, "the update archive holds an absolute path: " + absolute},
        {"absolute link", {program, ArchiveEntry::symlink("lib", dir.path().string())},
         "the update archive holds a link that points outside: lib"},
        {"link upwards", {program, ArchiveEntry::symlink("lib", "../outside")},
         "the update archive holds a link that points outside: lib"},
        {"link too high", {program, ArchiveEntry::symlink("a/b", "../../outside")},
         "the update archive holds a link that points outside: a/b"},
        {"link climbing through a link", {program, ArchiveEntry::symlink("here", "."), ArchiveEntry::symlink("up", "here/..")},
         "the update archive holds a link that points outside: up"},
        {"empty link", {program, ArchiveEntry::symlink("lib", "")},
         "the update archive holds a link that points outside: lib"},
        {"hard link upwards", {program, ArchiveEntry::hard_link("h", "../outside")},
         "the update archive holds a link that points outside: h"},
        {"hard link absolute", {program, ArchiveEntry::hard_link("h", "/etc/passwd")},
         "the update archive holds a link that points outside: h"},
        {"character device", {program, ArchiveEntry::special("tty", AE_IFCHR)},
         "the update archive holds a device file, pipe or socket: tty"},
        {"block device", {program, ArchiveEntry::special("disk", AE_IFBLK)},
         "the update archive holds a device file, pipe or socket: disk"},
        {"pipe", {program, ArchiveEntry::special("fifo", AE_IFIFO)},
         "the update archive holds a device file, pipe or socket: fifo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = unpack_archive(make_archive(c.entries), destination);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_FALSE(fs::exists(dir.path() / "outside"));
        EXPECT_FALSE(fs::exists(absolute));
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

TEST_F(Unpack, KeepsFilesFoldersAndLinksThatStayInside) {
    const auto result = unpack_archive(
        make_archive({
            ArchiveEntry::folder("./"),
            ArchiveEntry::file("./quillaret-desktop", "program", 06755),
            ArchiveEntry::folder("lib/"),
            ArchiveEntry::file("lib/data.txt", "data"),
            ArchiveEntry::symlink("lib/current", "data.txt"),
            ArchiveEntry::symlink("bin/run", "../quillaret-desktop"),
            ArchiveEntry::symlink("self", "./lib/./data.txt"),
            ArchiveEntry::hard_link("copy", "./lib/data.txt"),
        }),
        destination);
    ASSERT_TRUE(result) << result.error().message;
    const std::map<std::string, std::string> expected = {
        {"quillaret-desktop", "file:program"}, {"lib", "dir"},
        {"lib/data.txt", "file:data"},         {"lib/current", "link:data.txt"},
        {"bin", "dir"},                        {"bin/run", "link:../quillaret-desktop"},
        {"self", "link:./lib/./data.txt"},     {"copy", "file:data"},
    };
    EXPECT_EQ(listing(destination), expected);
    EXPECT_EQ(fs::status(destination / "quillaret-desktop").permissions(), executable)
        << "the set-id bits of an archive are dropped";
    EXPECT_TRUE(fs::equivalent(destination / "copy", destination / "lib/data.txt"));
}

}  // namespace
}  // namespace quillaret::updater
