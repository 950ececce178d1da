// Real HTTPS servers on 127.0.0.1 for tests and benchmarks of the network code: a Python
// helper (https_server.py) that makes its own test certificate authority, whose certificate
// the client is then told to trust. The folder with the keys and the request log is removed
// when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Passed to posix_spawn so that the server gets this process's environment.
extern char** environ;

namespace quillaret::testing {

class HttpsServers {
public:
    explicit HttpsServers(int count = 2) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillaret-https-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
        int out[2];
        // Both ends are close-on-exec: the server keeps only the write end, which the dup2 action
        // below makes its standard output, and the read end never leaks into it.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string python = QUILLARET_TEST_PYTHON;
        std::string script = QUILLARET_TEST_HTTPS_SERVER;
        std::string folder = m_folder.string();
        std::string how_many = std::to_string(count);
        char* argv[] = {python.data(), script.data(), folder.data(), how_many.data(), nullptr};
        // m_pid is written only when the spawn succeeds; otherwise it stays -1 and stop() signals
        // no one.
        int spawned = ::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("could not start the HTTPS test server");
        }
        std::string line;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Reads until the first newline or for 30 s at most; the 200 ms poll lets the deadline be
        // checked even while the server prints nothing.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            pollfd ready{out[0], POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            // 0 means the server closed its output, typically by exiting, and less than 0 a read
            // error; either way the line stays as it is and fails the check below.
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // The expected line is "ready" and then one port per server, e.g. "ready 40123 40124" for
        // count 2 gives m_ports {40123, 40124}.
        std::istringstream words(line);
        std::string ready;
        words >> ready;
        for (int port = 0; words >> port;) m_ports.push_back(port);
        if (ready != "ready" || static_cast<int>(m_ports.size()) != count) {
            // A constructor that throws runs no destructor, so the server is stopped and the
            // folder removed here.
            stop();
            throw std::runtime_error("the HTTPS test server did not start: " + line);
        }
    }
    ~HttpsServers() { stop(); }
    HttpsServers(const HttpsServers&) = delete;
    HttpsServers& operator=(const HttpsServers&) = delete;

    // at() throws std::out_of_range for a server index of count or more.
    int port(std::size_t server = 0) const { return m_ports.at(server); }
    // "https://127.0.0.1:{port}" followed by `path` (with its query).
    std::string url(const std::string& path, std::size_t server = 0) const {
        return "https://127.0.0.1:" + std::to_string(port(server)) + path;
    }
    std::filesystem::path ca_file() const { return m_folder / "ca.pem"; }

    // Every request the servers received so far: {"port", "path", "headers": [[name, value]]}.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> seen;
        std::ifstream log(m_folder / "requests.log");
        // One JSON object per line; a missing log gives an empty list, and a malformed line makes
        // parse throw.
        for (std::string line; std::getline(log, line);) seen.push_back(nlohmann::json::parse(line));
        return seen;
    }
    void clear_requests() const {
        std::error_code ignored;
        std::filesystem::remove(m_folder / "requests.log", ignored);
    }
    // The value of a header of a received request; none when it was not sent.
    static std::optional<std::string> header(const nlohmann::json& request, std::string name) {
        // Names are compared without regard to ASCII case, and the first matching pair wins.
        for (const auto& pair : request.at("headers")) {
            std::string key = pair.at(0);
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return pair.at(1).get<std::string>();
            }
        }
        return std::nullopt;
    }

private:
    void stop() {
        // Resetting m_pid after reaping makes a second stop(), from the destructor, signal and
        // wait for nothing.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    std::vector<int> m_ports;
};

}  // namespace quillaret::testing
