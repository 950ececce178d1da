// The updater's two heavy steps.
//
// Verification: a 100 MB archive of random bytes, signed by the minisign tool (prehashed, the
// tool's default, and legacy), checked by our verifier in memory and, in the same run, by
// `minisign -V` on the same file with the same key. The tool's figure includes starting the
// process and reading the file from the page cache.
//
// Installation: a program folder like the real one (the built executable, or 40 MB of
// executable-like bytes when the program is not built, plus a few small files), packed as the
// release archive is; unpacking alone, and the whole installation with its swap.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "platform/updater/install.hpp"
#include "platform/updater/updater.hpp"
#include "updater/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillaret;
namespace qt = quillaret::testing;
using qt::ArchiveEntry;
using qt::KeyPair;
using qt::TempDir;

constexpr std::size_t archive_size = 100'000'000;

struct Signed {
    TempDir dir;
    KeyPair keys = KeyPair::generate(dir.path(), "bench");
    fs::path file = dir.path() / "update.tar.gz";
    std::string content;
    std::string prehashed_signature;  // base64 of the signature file, as a manifest has it
    std::string legacy_signature;
    fs::path legacy_file = dir.path() / "legacy.minisig";

    Signed() {
        content.resize(archive_size);
        std::mt19937_64 random(20261216);
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            const std::uint64_t r = random();
            std::memcpy(content.data() + i, &r, 8);
        }
        qt::write_file(file, content);
        const std::string legacy = keys.sign(file, "version:1.0.0", true);
        qt::write_file(legacy_file, legacy);
        legacy_signature = base64::encode(legacy);
        prehashed_signature = base64::encode(keys.sign(file, "version:1.0.0"));
    }
};

Signed& signed_archive() {
    static Signed value;
    return value;
}

const platform::Version& release_version() {
    static const platform::Version version = *platform::parse_version("1.0.0");
    return version;
}

void verify_ours(benchmark::State& state, bool legacy) {
    auto& s = signed_archive();
    const std::string pubkey = s.keys.public_base64();
    const std::string& signature = legacy ? s.legacy_signature : s.prehashed_signature;
    for (auto _ : state) {
        auto verified = updater::verify_archive(s.content, pubkey, signature, release_version());
        if (!verified) state.SkipWithError(verified.error().message.c_str());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(archive_size));
}

void verify_minisign_tool(benchmark::State& state, bool legacy) {
    auto& s = signed_archive();
    const std::string command = "minisign -V -q -p " + qt::shell_quote(s.keys.public_file.string()) + " -m " +
                                qt::shell_quote(s.file.string()) + " -x " +
                                qt::shell_quote(legacy ? s.legacy_file.string() : s.file.string() + ".minisig");
    for (auto _ : state) {
        if (qt::run_command(command) != 0) state.SkipWithError("minisign -V failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(archive_size));
}

void BM_Verify100MB_Prehashed_Ours(benchmark::State& state) { verify_ours(state, false); }
void BM_Verify100MB_Prehashed_MinisignTool(benchmark::State& state) { verify_minisign_tool(state, false); }
void BM_Verify100MB_Legacy_Ours(benchmark::State& state) { verify_ours(state, true); }
void BM_Verify100MB_Legacy_MinisignTool(benchmark::State& state) { verify_minisign_tool(state, true); }

// The release archive of a program folder like the real one.
const std::string& program_archive() {
    static const std::string archive = [] {
        std::string program;
#ifdef QUILLARET_PROGRAM
        program = qt::read_file(QUILLARET_PROGRAM);
#endif
        if (program.empty()) {
            // Machine code compresses about as well as this: runs of repeated and random bytes.
            program.resize(40'000'000);
            std::mt19937 random(7);
            for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i % 3 ? random() & 0x1F : random());
        }
        std::vector<ArchiveEntry> entries{ArchiveEntry::folder("./"),
                                          ArchiveEntry::file("./quillaret-desktop", program, 0755)};
        std::vector<std::string> files{"quillaret-desktop"};
        for (int i = 0; i < 20; ++i) {
            files.push_back("share/icons/" + std::to_string(i) + ".png");
            entries.push_back(ArchiveEntry::file("./" + files.back(), std::string(4096 * (i + 1), 'i')));
        }
        files.push_back("share/icon.png");
        entries.push_back(ArchiveEntry::symlink("./share/icon.png", "icons/0.png"));
        entries.push_back(ArchiveEntry::file("./quillaret-desktop.files", qt::file_list(files)));
        return qt::make_archive(entries);
    }();
    return archive;
}

void BM_UnpackProgramFolder(benchmark::State& state) {
    const std::string& archive = program_archive();
    TempDir dir;
    int round = 0;
    for (auto _ : state) {
        const fs::path destination = dir.path() / std::to_string(round++);
        fs::create_directory(destination);
        auto unpacked = updater::unpack_archive(archive, destination);
        if (!unpacked) state.SkipWithError(unpacked.error().message.c_str());
        state.PauseTiming();
        fs::remove_all(destination);
        state.ResumeTiming();
    }
    state.counters["archive_bytes"] = static_cast<double>(archive.size());
}

void BM_InstallProgramFolder(benchmark::State& state) {
    const std::string& archive = program_archive();
    TempDir dir;
    const updater::ProgramLocation program{dir.path() / "lib" / "quillaret-desktop", "quillaret-desktop"};
    qt::write_file(program.folder / program.executable, "#!/bin/sh\n", fs::perms::owner_all);
    qt::write_file(program.folder / "quillaret-desktop.files", qt::file_list({"quillaret-desktop"}));
    for (auto _ : state) {
        auto installed = updater::install_archive(archive, program);
        if (!installed) state.SkipWithError(installed.error().message.c_str());
    }
    state.counters["archive_bytes"] = static_cast<double>(archive.size());
}

BENCHMARK(BM_Verify100MB_Prehashed_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Verify100MB_Prehashed_MinisignTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Verify100MB_Legacy_Ours)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Verify100MB_Legacy_MinisignTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_UnpackProgramFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_InstallProgramFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
