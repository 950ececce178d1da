/*
 * Tests for the updater's installer, covering install_archive, check_program_folder,
 * parse_file_list, unpack_archive and detail::exchange_paths. Each InstalledProgram test builds a
 * prefix under a TempDir: the program folder under lib, holding the program, its notes and its
 * file list, plus a relative launcher link in bin. The tests then install gzip tar archives built
 * by release_archive or make_archive. Results are judged by comparing listing snapshots taken
 * before and after, by which version the launcher prints, and by expect_nothing_left_over, which
 * looks for staging leftovers. The Unpack tests call unpack_archive directly on a fresh
 * destination folder and check which entries it refuses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/updater/install.hpp"
#include "support.hpp"
#include "support/ending.hpp"

namespace quillaret::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::executable;
using testing::fake_program;
using testing::file_list;
using testing::make_archive;
using testing::read_file;
using testing::readable;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

// What `folder` holds: relative path -> "file:<content>", "link:<target>" or "dir".
std::map<std::string, std::string> listing(const fs::path& folder) {
    // Keys are paths relative to `folder`, so snapshots of the same folder compare equal wherever
    // the TempDir lives. The std::map keeps them sorted, so a failing EXPECT_EQ shows an ordered
    // diff.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        // The link test comes first because directory_entry::is_directory and is_regular_file
        // follow links. Without it, a link to a file would be recorded as "file:" with the
        // target's content. The iterator does not descend into linked directories, so a link
        // pointing outside is recorded but not walked.
        if (entry.is_symlink()) {
            entries[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "dir";
        } else if (entry.is_regular_file()) {
            entries[name] = "file:" + read_file(entry.path());
        } else {
            // Catches anything that is not a link, folder or regular file, such as the pipe made
            // in the "list is a pipe" case, so it still appears in the snapshot.
            entries[name] = "other";
        }
    }
    return entries;
}

// A release archive: the program, its notes and the list of both, plus `extra` files (listed).
std::string release_archive(const std::string& version, const std::vector<std::string>& extra = {}) {
    // Every release starts with these two files. Each `extra` path is added to both the list and
    // the archive, so the archive and its list always agree. Example: release_archive("0.2.0",
    // {"added.txt"}) lists quillaret-desktop, share/notes.txt and added.txt, and holds added.txt
    // with the content "added.txt of 0.2.0".
    std::vector<std::string> files = {"quillaret-desktop", "share/notes.txt"};
    std::vector<ArchiveEntry> entries = {
        ArchiveEntry::folder("./"),
        ArchiveEntry::file("./quillaret-desktop", fake_program(version), 0755),
        ArchiveEntry::file("./share/notes.txt", "notes of " + version),
    };
    for (const auto& path : extra) {
        files.push_back(path);
        entries.push_back(ArchiveEntry::file(path, path + " of " + version));
    }
    // The list entry comes after all the files it names.
    entries.push_back(ArchiveEntry::file("./quillaret-desktop.files", file_list(files)));
    return make_archive(entries);
}

// An installed program as `cmake --install` lays it out under a prefix.
class InstalledProgram : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in declaration order, and each path is built from the one above it,
    // so reordering these fields would read members that are not yet set.
    fs::path prefix = dir.path() / "prefix";
    fs::path lib = prefix / "lib";
    ProgramLocation program{lib / "quillaret-desktop", "quillaret-desktop"};
    // A relative link into lib. Because of it, run_program(launcher) runs whatever executable
    // currently sits in the program folder, which shows which version an install left there.
    fs::path launcher = prefix / "bin" / "quillaret-desktop";

    void SetUp() override {
        fs::permissions(dir.path(), executable);  // other users may look in, not write
        write_file(program.folder / program.executable, fake_program("0.1.1"), executable);
        write_file(program.folder / "share" / "notes.txt", "notes of 0.1.1");
        // The list matches the two files just written, so every test starts from a valid installed
        // folder.
        write_list({"quillaret-desktop", "share/notes.txt"});
        fs::create_directories(launcher.parent_path());
        fs::create_symlink("../lib/quillaret-desktop/quillaret-desktop", launcher);
    }

    void write_list(const std::vector<std::string>& files) {
        write_file(program.folder / "quillaret-desktop.files", file_list(files), readable);
    }

    // Nothing beside the program folder, and no installation's leftovers in it.
    void expect_nothing_left_over() {
        std::set<std::string> names;
        // Any name in lib other than the program folder, such as a staging folder left beside it,
        // fails the check.
        for (const auto& entry : fs::directory_iterator(lib)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"quillaret-desktop"});
        for (const auto& entry : fs::directory_iterator(program.folder)) {
            // Staging entries inside the program folder carry this prefix, and none may survive an
            // install, whether it succeeds or fails.
            EXPECT_FALSE(entry.path().filename().string().starts_with(".quillaret-desktop.update-")) << entry.path();
        }
    }
};

TEST_F(InstalledProgram, InstallReplacesTheListedFilesForTheNextLaunchWhileTheRunningProgramKeepsItsFiles) {
    // Baseline: before any install, the launcher runs 0.1.1.
    ASSERT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
    // The running program holds its executable open.
    const int running = ::open((program.folder / program.executable).c_str(), O_RDONLY);
    ASSERT_GE(running, 0);

    const auto installed = install_archive(release_archive("0.2.0"), program);
    ASSERT_TRUE(installed) << installed.error().message;

    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n") << "the next launch runs the new version";
    EXPECT_EQ(read_file(program.folder / "share" / "notes.txt"), "notes of 0.2.0");
    char old[128] = {};
    // The descriptor opened before the install still refers to the old file. Reading it shows
    // whether that file's bytes were kept. Reading sizeof old - 1 bytes keeps the buffer
    // zero-terminated, and a failed read (-1) becomes an empty string instead of a negative
    // length.
    const ssize_t read = ::pread(running, old, sizeof old - 1, 0);
    ::close(running);
    EXPECT_EQ(std::string(old, read > 0 ? static_cast<std::size_t>(read) : 0), fake_program("0.1.1"))
        << "the old program's files were replaced, not overwritten";
    // Both releases ship the same two files, so the new list equals the old one.
    EXPECT_EQ(read_file(program.folder / "quillaret-desktop.files"), file_list({"quillaret-desktop", "share/notes.txt"}));
    expect_nothing_left_over();
}

TEST_F(InstalledProgram, OnlyListedFilesAreReplacedOrRemovedAndTheUsersFilesStay) {
    // The old release had a plugin the new one drops; the user keeps files of their own in the
    // folder, one of them in the plugin's folder.
    write_file(program.folder / "plugins" / "old.so", "old plugin");
    // The list written below names old.so and gone/only.txt, so they belong to the program.
    // mine.so, "my notes.txt", share/mine.txt and my-link are not named, so they are the user's.
    write_file(program.folder / "plugins" / "mine.so", "the user's plugin");
    write_file(program.folder / "gone" / "only.txt", "a folder only the old release used");
    write_file(program.folder / "my notes.txt", "the user's notes");
    write_file(program.folder / "share" / "mine.txt", "the user's file beside the notes");
    fs::create_symlink("share/notes.txt", program.folder / "my-link");
    write_list({"quillaret-desktop", "share/notes.txt", "plugins/old.so", "gone/only.txt"});

    const auto installed = install_archive(release_archive("0.2.0", {"lib/new/extra.bin"}), program);
    ASSERT_TRUE(installed) << installed.error().message;

    // Expected result: old.so and gone/only.txt are removed, and the emptied "gone" goes with
    // them. "plugins" stays because mine.so is still in it. lib/new is created for the new file.
    // The user's files and the link are untouched.
    const std::map<std::string, std::string> expected = {
        {"quillaret-desktop", "file:" + fake_program("0.2.0")},
        {"quillaret-desktop.files", "file:" + file_list({"quillaret-desktop", "share/notes.txt", "lib/new/extra.bin"})},
        {"share", "dir"},
        {"share/notes.txt", "file:notes of 0.2.0"},
        {"share/mine.txt", "file:the user's file beside the notes"},
        {"lib", "dir"},
        {"lib/new", "dir"},
        {"lib/new/extra.bin", "file:lib/new/extra.bin of 0.2.0"},
        {"plugins", "dir"},
        {"plugins/mine.so", "file:the user's plugin"},
        {"my notes.txt", "file:the user's notes"},
        {"my-link", "link:share/notes.txt"},
    };
    EXPECT_EQ(listing(program.folder), expected) << "the emptied folder \"gone\" goes, \"plugins\" with the user's file stays";
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n");
    expect_nothing_left_over();
}

TEST_F(InstalledProgram, FolderThatIsNotAnInstalledOneIsNeverChanged) {
    write_file(program.folder / "my notes.txt", "the user's notes");
    // A list file outside the program folder. The link case points the folder's list at it, and
    // the check below confirms it is never written through that link.
    write_file(dir.path() / "elsewhere.files", file_list({"quillaret-desktop"}), readable);
    const std::string folder = program.folder.string();
    const std::string nothing = "; nothing was installed or removed there";
    const struct {
        const char* name;
        // Builds a faulty list at the given path. "no list" builds nothing, leaving the path
        // absent.
        std::function<void(const fs::path& list)> make_list;
        std::string error;
    } cases[] = {
        {"no list", [](const fs::path&) {},
         folder + " is not an installed program folder (it holds no list of the program's files, quillaret-desktop.files)" + nothing},
        {"list is a link", [&](const fs::path& list) { fs::create_symlink(dir.path() / "elsewhere.files", list); },
         folder + " is not an installed program folder: its quillaret-desktop.files is a link, not a file" + nothing},
        {"list is a folder", [](const fs::path& list) { fs::create_directory(list); },
         folder + " is not an installed program folder: its quillaret-desktop.files is not a regular file" + nothing},
        {"list is a pipe", [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0); },
         folder + " is not an installed program folder: its quillaret-desktop.files is not a regular file" + nothing},
        {"another header", [](const fs::path& list) { write_file(list, "quillaret-desktop\nshare/notes.txt\n", readable); },
         folder + " is not an installed program folder: its quillaret-desktop.files does not begin with the line "
                  "\"# quillaret-desktop program files\"" + nothing},
        {"program not listed", [](const fs::path& list) { write_file(list, file_list({"share/notes.txt"}), readable); },
         folder + " is not an installed program folder: its quillaret-desktop.files does not name the program "
                  "quillaret-desktop" + nothing},
        {"path leaves the folder", [](const fs::path& list) { write_file(list, file_list({"quillaret-desktop", "../elsewhere.files"}), readable); },
         folder + " is not an installed program folder: its quillaret-desktop.files names \"../elsewhere.files\", "
                  "which is not a plain path inside the folder" + nothing},
        {"absolute path", [](const fs::path& list) { write_file(list, file_list({"quillaret-desktop", "/etc/passwd"}), readable); },
         folder + " is not an installed program folder: its quillaret-desktop.files names \"/etc/passwd\", "
                  "which is not a plain path inside the folder" + nothing},
        {"too large", [](const fs::path& list) { write_file(list, file_list({"quillaret-desktop"}) + std::string(5 << 20, '#'), readable); },
         folder + " is not an installed program folder: its quillaret-desktop.files is larger than 4194304 bytes" + nothing},
    };
    // Each case expects the same message from check_program_folder and from install_archive, and
    // expects neither call to change the folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path list = program.folder / "quillaret-desktop.files";
        // remove_all clears whatever the previous case left at the path (file, link, folder or
        // pipe) and removes a link itself rather than its target.
        fs::remove_all(list);
        c.make_list(list);
        const auto before = listing(program.folder);
        const auto checked = check_program_folder(program);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, c.error);
        const auto result = install_archive(release_archive("0.2.0"), program);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(listing(program.folder), before);
        EXPECT_EQ(read_file(dir.path() / "elsewhere.files"), file_list({"quillaret-desktop"}));
        expect_nothing_left_over();
    }
}

TEST_F(InstalledProgram, FilesOfTheUserInTheUpdatesWayStopIt) {
    // Target of the directory-link case. It must stay empty, which shows the install did not write
    // through the link.
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    const std::string nothing = "; nothing was installed";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> extra;  // files the new release adds
        std::string error;
    } cases[] = {
        {"the user's file where a new one goes", [&] { write_file(program.folder / "share" / "mine.txt", "mine"); },
         {"share/mine.txt"},
         (program.folder / "share" / "mine.txt").string() +
             " is not one of the program's files (quillaret-desktop.files does not name it) and the update would replace it" + nothing},
        {"the user's folder where a new file goes", [&] { write_file(program.folder / "data" / "x", "mine"); },
         {"data"},
         (program.folder / "data").string() +
             " is not one of the program's files (quillaret-desktop.files does not name it) and the update would replace it" + nothing},
        {"a link on the way to a new file", [&] { fs::create_directory_symlink(outside, program.folder / "lib"); },
         {"lib/extra.bin"},
         (program.folder / "lib").string() + " is in the way of the update's lib/extra.bin and is not one of the program's files" + nothing},
        {"the user's file on the way to a new file", [&] { write_file(program.folder / "lib", "mine"); },
         {"lib/extra.bin"},
         (program.folder / "lib").string() + " is in the way of the update's lib/extra.bin and is not one of the program's files" + nothing},
    };
    // Each case puts one obstacle on a path the new release needs: an unlisted file where a listed
    // file goes, a user folder named like a new file, a link, or a file standing where a folder is
    // needed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto before = listing(program.folder);
        const auto result = install_archive(release_archive("0.2.0", c.extra), program);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(listing(program.folder), before);
        EXPECT_TRUE(fs::is_empty(outside));
        expect_nothing_left_over();
        // Each arrange step adds one of these three, so removing all of them returns the folder to
        // its initial state for the next case.
        for (const char* name : {"share/mine.txt", "data", "lib"}) fs::remove_all(program.folder / name);
    }
}

TEST_F(InstalledProgram, RefusedArchivesLeaveTheProgramAsItWas) {
    const auto before = listing(program.folder);
    // Random bytes barely compress, so half of the gzip stream ends inside the file's data. The
    // fixed seed 7 makes every run build the same archive.
    std::string noise(200'000, '\0');
    std::mt19937 random(7);
    for (auto& ch : noise) ch = static_cast<char>(random());
    const std::string incompressible = make_archive({ArchiveEntry::file("quillaret-desktop", noise, 0755)});
    const auto program_entry = ArchiveEntry::file("quillaret-desktop", fake_program("9"), 0755);
    // Builds a list entry naming `files`, used by cases that need a well-formed list.
    const auto list_entry = [](const std::vector<std::string>& files) {
        return ArchiveEntry::file("quillaret-desktop.files", file_list(files));
    };
    // Each archive fails exactly one check. The expected text is compared as a prefix of the
    // message (see starts_with below).
    const struct {
        const char* name;
        std::string archive;
        std::string error;
    } cases[] = {
        {"not an archive", "plain text, not gzip", "the update is not a gzip-compressed tar archive"},
        {"cut short", incompressible.substr(0, incompressible.size() / 2), "the update archive is damaged"},
        {"without a list", make_archive({program_entry}),
         "the update archive holds no list of the program's files (quillaret-desktop.files)"},
        {"list with another header", make_archive({program_entry, ArchiveEntry::file("quillaret-desktop.files", "quillaret-desktop\n")}),
         "the update archive's quillaret-desktop.files does not begin with the line \"# quillaret-desktop program files\""},
        {"without the program", make_archive({ArchiveEntry::file("readme", "x"), list_entry({"readme"})}),
         "the update archive does not hold the program quillaret-desktop"},
        {"program not executable", make_archive({ArchiveEntry::file("quillaret-desktop", "x", 0644), list_entry({"quillaret-desktop"})}),
         "the update archive does not hold the program quillaret-desktop"},
        {"program is a folder", make_archive({ArchiveEntry::folder("quillaret-desktop/"), list_entry({"quillaret-desktop"})}),
         "the update archive does not hold the program quillaret-desktop"},
        {"a file the list does not name", make_archive({program_entry, ArchiveEntry::file("share/extra", "x"), list_entry({"quillaret-desktop"})}),
         "the update archive holds share/extra, which its list of the program's files does not name"},
        {"a listed file it does not hold", make_archive({program_entry, list_entry({"quillaret-desktop", "share/missing"})}),
         "the update archive's list of the program's files names share/missing, which the archive does not hold"},
        {"a path both file and folder", make_archive({program_entry, list_entry({"quillaret-desktop", "a", "a/b"})}),
         "the update archive's quillaret-desktop.files names a both as a file and as a folder"},
        {"parent path", make_archive({program_entry, ArchiveEntry::file("../evil", "x"), list_entry({"quillaret-desktop"})}),
         "the update archive holds a path that leaves its folder: ../evil"},
    };
    // A refused archive must leave the folder exactly as snapshotted before any case ran.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = install_archive(c.archive, program);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
        EXPECT_EQ(listing(program.folder), before);
        expect_nothing_left_over();
    }
    // The program folder is lib/quillaret-desktop, so "../evil" unpacked relative to it would land
    // at lib/evil, which must not exist.
    EXPECT_FALSE(fs::exists(lib / "evil"));
}

// Whatever modes a signed archive gives its entries, the update installs them as the program's
// own install does: no group or world write, no set-user-id, set-group-id or sticky bit, and the
// program still runs.
TEST_F(InstalledProgram, FilesGetTheInstallsModesWhateverTheArchiveSays) {
    // Each row gives the archive's modes for the program, list, notes and plugin folder, plus the
    // mode expected for the installed notes. Example: in "owner's alone, executable notes", notes
    // at 0777 install as 0755 and the list at 0600 installs as 0644.
    const struct {
        const char* name;
        mode_t program, list, notes, folder;  // in the archive
        mode_t notes_installed;
    } rows[] = {
        {"as the install makes them", 0755, 0644, 0644, 0755, 0644},
        {"writable by every user", 0777, 0666, 0666, 0777, 0644},
        {"set-user-id program", 04755, 0644, 04644, 0755, 0644},
        {"set-group-id program, sticky folder", 02755, 02644, 0644, 01777, 0644},
        {"group-writable", 0775, 0664, 0664, 0775, 0644},
        {"owner's alone, executable notes", 0700, 0600, 0777, 0700, 0755},
    };
    // Fixing the umask at 022 makes the expected modes independent of the runner's umask. The old
    // value is restored after the loop.
    const mode_t umask_before = ::umask(022);
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder name and version each round make every install differ from the one before.
        // The launcher check then proves this round's install ran.
        const std::string folder = "plugins-" + std::to_string(++round);
        const std::string version = "0.2." + std::to_string(round);
        ArchiveEntry folder_entry = ArchiveEntry::folder(folder + "/");
        // Replaces the mode ArchiveEntry::folder gives with the row's folder mode.
        folder_entry.perm = row.folder;
        const auto installed = install_archive(
            make_archive({
                ArchiveEntry::folder("./"),
                ArchiveEntry::file("./quillaret-desktop", fake_program(version), row.program),
                ArchiveEntry::file("./share/notes.txt", "notes", row.notes),
                folder_entry,
                ArchiveEntry::file(folder + "/extra.so", "plugin", 0644),
                ArchiveEntry::file("./quillaret-desktop.files",
                                   file_list({"quillaret-desktop", "share/notes.txt", folder + "/extra.so"}), row.list),
            }),
            program);
        ASSERT_TRUE(installed) << installed.error().message;
        // lstat does not follow links. The mask 07777 keeps the permission, set-id and sticky bits
        // and drops the file-type bits.
        const auto mode = [&](const std::string& path) {
            struct stat info {};
            EXPECT_EQ(::lstat((program.folder / path).c_str(), &info), 0) << path;
            return info.st_mode & 07777;
        };
        EXPECT_EQ(mode("quillaret-desktop"), 0755u);
        EXPECT_EQ(mode("quillaret-desktop.files"), 0644u);
        EXPECT_EQ(mode("share/notes.txt"), row.notes_installed);
        EXPECT_EQ(mode(folder), 0755u);
        EXPECT_EQ(mode(folder + "/extra.so"), 0644u);
        // Even with 0700 or set-id modes in the archive, the installed program must still run.
        EXPECT_EQ(run_program(launcher), "quillaret-desktop " + version + "\n");
    }
    ::umask(umask_before);
    expect_nothing_left_over();
}

TEST_F(InstalledProgram, SecondInstallationIsKeptOutWhileTheLockIsHeld) {
    // Another process installing holds the lock on the program folder.
    const int holder = ::open(program.folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    // LOCK_NB makes the test fail at once instead of blocking if the lock could not be taken. The
    // holder's lock is an exclusive flock on a descriptor of the program folder itself.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const auto refused = install_archive(release_archive("0.2.0"), program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "another installation of an update is already running");
    // The refused install left the old version in place.
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
    ::close(holder);

    // Closing the descriptor releases the flock, so the same install now succeeds.
    EXPECT_TRUE(install_archive(release_archive("0.2.0"), program)) << "the lock is free again";
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n");
}

TEST_F(InstalledProgram, TwoInstallationsAtOnceNeverMix) {
    // Large enough that unpacking takes a while and the two overlap.
    auto archive_of = [](const std::string& version) {
        std::vector<ArchiveEntry> entries{ArchiveEntry::file("quillaret-desktop", fake_program(version), 0755)};
        std::vector<std::string> files{"quillaret-desktop"};
        for (int i = 0; i < 200; ++i) {
            files.push_back("data/" + std::to_string(i));
            // Every data file is 20000 copies of version[2]: '2' for "0.2.0", '3' for "0.3.0". Its
            // content therefore shows which release wrote it.
            entries.push_back(ArchiveEntry::file(files.back(), std::string(20'000, version[2])));
        }
        entries.push_back(ArchiveEntry::file("quillaret-desktop.files", file_list(files)));
        return make_archive(entries);
    };
    const std::string archives[2] = {archive_of("0.2.0"), archive_of("0.3.0")};
    // Five rounds give the threads several chances to overlap. Each round starts from whatever the
    // previous round installed.
    for (int round = 0; round < 5; ++round) {
        platform::Result<void> results[2];
        std::thread first([&] { results[0] = install_archive(archives[0], program); });
        std::thread second([&] { results[1] = install_archive(archives[1], program); });
        first.join();
        second.join();
        // At least one install must succeed. If the two did not overlap, both may succeed, so only
        // failures are checked for the lock message.
        ASSERT_TRUE(results[0] || results[1]);
        for (const auto& result : results) {
            if (!result) {
                EXPECT_EQ(result.error().message, "another installation of an update is already running");
            }
        }
        // Whichever won, the folder is one whole release.
        const std::string output = run_program(launcher);
        ASSERT_TRUE(output == "quillaret-desktop 0.2.0\n" || output == "quillaret-desktop 0.3.0\n") << output;
        // The output ends "X.0\n", so the character four from the end is the release digit. For
        // "quillaret-desktop 0.2.0\n" that is '2'.
        const char digit = output[output.size() - 4];
        for (int i = 0; i < 200; ++i) {
            // Every data file must hold the winner's digit; a file written by the other release
            // would mix the two.
            ASSERT_EQ(read_file(program.folder / "data" / std::to_string(i)), std::string(20'000, digit));
        }
        // Exactly 200 entries, so neither release left an extra file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(program.folder / "data"), fs::directory_iterator{}), 200);
        expect_nothing_left_over();
    }
}

// Runs `install_archive` in a child process as another user ("nobody") when the test runs as
// root, as this user otherwise; returns "installed" or the error.
std::string install_as_other_user(const std::string& archive, const ProgramLocation& program) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return "no user nobody";
    // The work runs in a child process, so dropping privileges there leaves the test process's
    // user unchanged.
    return testing::text_from_child([&]() -> std::string {
        // The group is set before the user because, once setuid gives up root, setgid would no
        // longer be allowed. The child exits with status 2 if either call fails.
        if (::geteuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(2);
        const auto result = install_archive(archive, program);
        return result ? "installed" : result.error().message;
    });
}

TEST_F(InstalledProgram, FolderTheUserCannotWriteIsLeftToThePackageManager) {
    // As root the child runs as nobody, to whom root's folder is read-only; otherwise the folder
    // is made read-only for the user running the test.
    if (::geteuid() != 0) fs::permissions(program.folder, fs::perms::owner_write, fs::perm_options::remove);
    const std::string message = install_as_other_user(release_archive("0.2.0"), program);
    // Write permission is restored before the expectations so later steps and cleanup find a
    // writable folder.
    fs::permissions(program.folder, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(message, "the program folder " + program.folder.string() +
                           " cannot be replaced by this user; update quillaret desktop through the "
                           "system's package manager");
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
}

TEST_F(InstalledProgram, StepThatFailsHalfWayIsUndone) {
    // The program folder is the user's, but its "share" folder is not writable: the program
    // itself is replaced first, then replacing the notes fails, and everything goes back.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // As root, the folder, program and list are handed to nobody, while "share" stays root's.
    // Without root, "share" loses owner write. Either way, replacing the program succeeds and
    // replacing share/notes.txt fails.
    if (::geteuid() == 0) {
        for (const auto& path : {program.folder, program.folder / "quillaret-desktop", program.folder / "quillaret-desktop.files"}) {
            ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
    } else {
        fs::permissions(program.folder / "share", fs::perms::owner_write, fs::perm_options::remove);
    }
    const auto before = listing(program.folder);
    // added.txt gives the install a new file as well, which the undo must also remove for the
    // listing to equal `before`.
    const std::string message = install_as_other_user(release_archive("0.2.0", {"added.txt"}), program);
    fs::permissions(program.folder / "share", fs::perms::owner_write, fs::perm_options::add);
    // Only the start of the message is compared, since it may continue after the cause.
    EXPECT_TRUE(message.starts_with("cannot replace " + (program.folder / "share" / "notes.txt").string() + ": Permission denied"))
        << message;
    EXPECT_EQ(listing(program.folder), before);
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
    expect_nothing_left_over();
}

TEST_F(InstalledProgram, AnEndOfTheProgramDuringTheSwapLeavesTheNewVersionWhole) {
    // Before: the program, its notes and a plugin the new release drops. The swap's steps, each
    // followed by a checkpoint: the list of both versions, the plugin taken out, then the
    // program, the notes and the added file put in place.
    write_file(program.folder / "plugins" / "old.so", "old plugin");
    write_list({"quillaret-desktop", "share/notes.txt", "plugins/old.so"});
    const std::string archive = release_archive("0.2.0", {"added.txt"});
    const std::map<std::string, std::string> new_version = {
        {"quillaret-desktop", "file:" + fake_program("0.2.0")},
        {"quillaret-desktop.files", "file:" + file_list({"quillaret-desktop", "share/notes.txt", "added.txt"})},
        {"share", "dir"},
        {"share/notes.txt", "file:notes of 0.2.0"},
        {"added.txt", "file:added.txt of 0.2.0"},
    };
    const auto old_version = listing(program.folder);
    // Checkpoints 1 to 5 are the five swap steps described above. Each round starts the end at a
    // different one.
    for (int pause_at = 1; pause_at <= 5; ++pause_at) {
        SCOPED_TRACE("the end begins at checkpoint " + std::to_string(pause_at));
        const testing::Ending ending = testing::end_in_the_middle(
            [&] {
                // A failed install is printed to stderr so a failing round shows its cause.
                if (auto installed = install_archive(archive, program); !installed) {
                    std::fprintf(stderr, "%s\n", installed.error().message.c_str());
                }
            },
            pause_at);
        EXPECT_TRUE(ending.paused) << "the end began before the swap did";
        // The expected status is compared as given.
        EXPECT_EQ(ending.status, 7);
        // The end waited for the swap: the whole new version, not a file of the old one left.
        EXPECT_EQ(listing(program.folder), new_version);
        EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.2.0\n");
        expect_nothing_left_over();

        // The old version back for the next round.
        fs::remove_all(program.folder);
        // Rebuilds the old version from its snapshot. Each entry is either "dir" or a "file:"
        // entry, and substr(5) strips the five-character prefix. Only the program is made
        // executable, matching how the fixture wrote it.
        for (const auto& [name, entry] : old_version) {
            if (entry == "dir") {
                fs::create_directories(program.folder / name);
            } else {
                write_file(program.folder / name, entry.substr(5), name == "quillaret-desktop" ? executable : readable);
            }
        }
        // The rebuilt folder must match the snapshot exactly before the next round.
        ASSERT_EQ(listing(program.folder), old_version);
    }

    // Once the end has begun, no swap starts: the folder stays the old version, whole.
    EXPECT_EQ(testing::after_the_end_began([&] {
                  const auto installed = install_archive(archive, program);
                  return installed ? std::string("installed") : installed.error().message;
              }),
              "the program is ending; nothing was installed");
    EXPECT_EQ(listing(program.folder), old_version);
    EXPECT_EQ(run_program(launcher), "quillaret-desktop 0.1.1\n");
    expect_nothing_left_over();
}

TEST_F(InstalledProgram, ExchangeSwapsBothWaysAndPutsBackWhatAFailedOneMoved) {
    const fs::path a = program.folder / "a";
    const fs::path b = program.folder / "b";
    const fs::path spare = program.folder / "spare";
    // The three-step way moves `b` aside first; `a` is missing, so the second step fails and
    // the first is undone.
    write_file(b, "b");
    // false selects the three-rename way.
    const auto failed = detail::exchange_paths(a, b, spare, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot replace " + b.string() + ": No such file or directory");
    EXPECT_EQ(read_file(b), "b");
    // The undo put b back and removed the spare.
    EXPECT_FALSE(fs::exists(spare));

    // true asks for a single exchange, false for three renames. Both must swap the contents and
    // leave no spare behind.
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "three renames");
        write_file(a, "a");
        write_file(b, "b");
        const auto swapped = detail::exchange_paths(a, b, spare, exchange);
        ASSERT_TRUE(swapped) << swapped.error().message;
        EXPECT_EQ(read_file(a), "b");
        EXPECT_EQ(read_file(b), "a");
        EXPECT_FALSE(fs::exists(spare));
    }
}

TEST(FileList, NamesPlainPathsInsideTheFolder) {
    // Covers the header, a comment line, an empty line, a repeated program name, the list's own
    // name, and a last line with no line feed.
    const auto parsed = parse_file_list(
        "# quillaret-desktop program files\n# a comment\n\nquillaret-desktop\nshare/icons/a b.png\nquillaret-desktop\n"
        "quillaret-desktop.files\nlib/x");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, (std::vector<std::string>{"quillaret-desktop", "share/icons/a b.png", "lib/x"}))
        << "duplicates and the list itself are dropped; the last line needs no line feed";
    // A header with no paths still parses. Whether the list names the program is checked by the
    // folder and archive checks, not here.
    EXPECT_TRUE(parse_file_list("# quillaret-desktop program files"));

    // A carriage return after the header or after a path changes that line, and the message shows
    // it as '?'. "lib" followed by "lib/a" names lib as both a file and a folder.
    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"", "does not begin with the line \"# quillaret-desktop program files\""},
        {"# quillaret-desktop program files, more\nx\n", "does not begin with the line \"# quillaret-desktop program files\""},
        {"# quillaret-desktop program files\r\nx\n", "does not begin with the line \"# quillaret-desktop program files\""},
        {"# quillaret-desktop program files\na/../../b\n", "names \"a/../../b\", which is not a plain path inside the folder"},
        {"# quillaret-desktop program files\n./a\n", "names \"./a\", which is not a plain path inside the folder"},
        {"# quillaret-desktop program files\na//b\n", "names \"a//b\", which is not a plain path inside the folder"},
        {"# quillaret-desktop program files\na/\n", "names \"a/\", which is not a plain path inside the folder"},
        {"# quillaret-desktop program files\nx\r\n", "names \"x?\", which is not a plain path inside the folder"},
        {"# quillaret-desktop program files\nlib\nlib/a\n", "names lib both as a file and as a folder"},
    };
    for (const auto& c : bad) {
        const auto result = parse_file_list(c.text);
        ASSERT_FALSE(result) << c.text;
        // These messages are the tail that the folder and archive checks above prefix with "its
        // quillaret-desktop.files" or "the update archive's quillaret-desktop.files".
        EXPECT_EQ(result.error().message, c.error);
    }
}

// ---- unpacking

class Unpack : public ::testing::Test {
protected:
    TempDir dir;
    // The destination sits inside the TempDir, so "outside" and the absolute target are siblings
    // the test can inspect.
    fs::path destination = dir.path() / "new";
    void SetUp() override { fs::create_directory(destination); }
};

TEST_F(Unpack, RefusesEntriesThatReachOutsideItsFolder) {
    // The absolute target lies inside the TempDir, so the test can check that nothing was written
    // there.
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
        // Each case must leave nothing outside the destination. The destination is then recreated
        // empty so every case starts alike.
        EXPECT_FALSE(fs::exists(dir.path() / "outside"));
        EXPECT_FALSE(fs::exists(absolute));
        fs::remove_all(destination);
        fs::create_directory(destination);
    }
}

TEST_F(Unpack, KeepsFilesFoldersAndLinksThatStayInside) {
    // Allowed examples: "bin/run" to "../quillaret-desktop" resolves from bin back into the
    // folder, "self" uses dot components but stays inside, and "copy" is a hard link to
    // lib/data.txt.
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
    // The archive's mode 06755 is installed as plain `executable` permissions.
    EXPECT_EQ(fs::status(destination / "quillaret-desktop").permissions(), executable)
        << "the set-id bits of an archive are dropped";
    // The hard link names the same file as lib/data.txt, not a copy of it.
    EXPECT_TRUE(fs::equivalent(destination / "copy", destination / "lib/data.txt"));
}

}  // namespace
}  // namespace quillaret::updater
