// The capability resolver that runs when the program is built: the files as committed resolve,
// and any change that would alter the command table stops it with a message naming the change.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Root of the source tree, supplied by the build as a macro; the committed files are copied from
// here.
const fs::path source = QUILLARET_SOURCE_DIR;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, since nothing
// is copied.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates or truncates the file and writes the text unchanged.
void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// status is the value std::system returned, errors the captured stderr, and output the generated
// source file.
struct Outcome {
    int status;
    std::string errors;
    std::string output;
};

class CapabilityResolver : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name make the directory unique, so parallel runs never share
        // copies.
        m_dir = fs::temp_directory_path() /
                ("quillaret-resolver-" + std::to_string(::getpid()) + "-" + info->name());
        // Clears whatever an earlier run left, since copy_file fails when its target already
        // exists.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "capabilities");
        fs::create_directories(m_dir / "permissions");
        // The resolver works on copies, so edits never touch the committed files.
        for (const auto& e : fs::directory_iterator(source / "capabilities")) {
            fs::copy_file(e.path(), m_dir / "capabilities" / e.path().filename());
        }
        for (const auto& e : fs::directory_iterator(source / "src/context/permissions")) {
            fs::copy_file(e.path(), m_dir / "permissions" / e.path().filename());
        }
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Replaces `from` by `to` in one of the copied files; the text must be there.
    void edit(const std::string& file, const std::string& from, const std::string& to) {
        const fs::path path = m_dir / file;
        std::string text = read(path);
        // Only the first occurrence is replaced, so `from` must be specific enough to hit the
        // intended spot.
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in " << file;
        text.replace(at, from.size(), to);
        write(path, text);
    }

    Outcome run() {
        // The expected grants file is read from the source tree directly, so no test edits it;
        // only the capability and permission files are copies.
        std::string command = std::string(QUILLARET_RESOLVER) +
                              " --app-origin https://app.example --expected " +
                              (source / "src/context/expected-grants.json").string() +
                              " --output " + (m_dir / "out.cpp").string() + " --manifests";
        // Every file in the copied folders is passed, including any file a test adds.
        for (const auto& e : fs::directory_iterator(m_dir / "permissions")) {
            command += ' ';
            command += e.path().string();
        }
        command += " --capabilities";
        for (const auto& e : fs::directory_iterator(m_dir / "capabilities")) {
            command += ' ';
            command += e.path().string();
        }
        // Only stderr is redirected to a file; stdout is left to the test's own output.
        command += " 2> " + (m_dir / "errors.txt").string();
        // The raw value from std::system is compared only with zero.
        const int status = std::system(command.c_str());
        // If the resolver writes no out.cpp, output is empty and every search in it fails.
        return {status, read(m_dir / "errors.txt"), read(m_dir / "out.cpp")};
    }

    fs::path m_dir;
};

TEST_F(CapabilityResolver, CommittedFilesResolveToTheExpectedTable) {
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_TRUE(result.errors.empty()) << result.errors;
    EXPECT_NE(result.output.find("{\"remote-app\", Pages::remote"), std::string::npos);
    EXPECT_NE(result.output.find("\"https://app.example/*\""), std::string::npos);
    EXPECT_NE(result.output.find("{\"plugin:app|platform_version\", "), std::string::npos);
}

// A single text edit to one copied file, and the text that the resolver's error output must
// contain.
struct Drift {
    const char* name;
    const char* file;
    const char* from;
    const char* to;
    const char* message;
};

TEST_F(CapabilityResolver, AnyDriftFromTheExpectedTableFailsWithAClearMessage) {
    const Drift drifts[] = {
        {"own command granted to the title bar", "capabilities/titlebar.json",
         "\"allow-toggle-sidebar\"", "\"allow-toggle-sidebar\", \"allow-spike-log\"",
         "key spike_log has records of [default, remote-app, titlebar], expected [default, remote-app]"},
        {"own command dropped", "capabilities/default.json", "\"allow-download-api-pdf\",", "",
         "key download_api_pdf has records of [remote-app], expected [default, remote-app]"},
        {"platform command granted", "capabilities/default.json", "\"core:default\",",
         "\"core:default\", \"core:window:allow-close\",",
         "unexpected key plugin:window|close (records of [default])"},
        {"a service's default set granted", "capabilities/remote-app.json", "\"core:default\",",
         "\"core:default\", \"updater:default\",", "unexpected key plugin:updater|check"},
        {"remote pattern widened", "capabilities/remote-app.json", "\"{app_origin}/*\"",
         "\"{app_origin}/*\", \"http://{app_origin}/*\"", "capability remote-app: pages"},
        {"web view added", "capabilities/default.json", "\"child-*\"", "\"child-*\", \"main\"",
         "capability default: web views"},
        {"window pattern added", "capabilities/titlebar.json", "\"windows\": []",
         "\"windows\": [\"main\"]", "capability titlebar: windows"},
        {"default set member removed", "permissions/core-window.json",
         "\"allow-activity-name\",", "", "missing key plugin:window|activity_name"},
        {"manifest command added", "permissions/updater.json", "\"check\",",
         "\"check\", \"rollback\",", "catalogue entry"},
        {"unknown permission", "capabilities/titlebar.json", "\"allow-nav-home\"",
         "\"allow-nav-sideways\"", "unknown permission \"allow-nav-sideways\""},
        {"unknown module", "capabilities/titlebar.json", "\"core:window:allow-start-dragging\"",
         "\"core:windows:allow-start-dragging\"", "unknown module \"core:windows\""},
        {"scoped permission", "capabilities/default.json", "\"core:default\",",
         "\"core:default\", \"opener:allow-default-urls\",", "carries a scope"},
        {"unknown key in a capability", "capabilities/default.json", "\"windows\": []",
         "\"window\": []", "unknown key \"window\""},
        {"malformed JSON", "capabilities/default.json", "\"identifier\"", "identifier",
         "default.json"},
    };
    for (const auto& d : drifts) {
        SCOPED_TRACE(d.name);
        // TearDown then SetUp restores pristine copies, so each drift is judged alone rather than
        // on top of the earlier edits.
        TearDown();
        SetUp();
        // For example, "own command dropped" deletes `"allow-download-api-pdf",` from
        // default.json, leaving download_api_pdf granted only through remote-app.
        edit(d.file, d.from, d.to);
        const auto result = run();
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.errors.find(d.message), std::string::npos) << result.errors;
    }
}

TEST_F(CapabilityResolver, AnExtraCapabilityFileFails) {
    // A fourth capability beside the three copied ones; the resolver counts the capabilities it
    // resolves against the expected number.
    write(m_dir / "capabilities/extra.json",
          R"({"identifier": "extra", "webviews": ["*"], "pages": {"local": true},
              "permissions": ["allow-nav-home"]})");
    const auto result = run();
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.errors.find("capabilities: 4 resolved, expected 3"), std::string::npos)
        << result.errors;
}

}  // namespace
