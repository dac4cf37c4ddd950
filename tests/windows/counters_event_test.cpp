// The counters line of the real quorvane.exe on Windows, asked for by its
// named event: each time the event is set, one counters line and nothing
// else, and the relay goes on. The exe is started here with CreateProcess,
// which gives its process id and so the event's name. It is ended with
// TerminateProcess: the stop by Ctrl-C is the black-box tests' (SIGINT to
// wine), and this process shares no console with it to send one.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// ctest runs this from tests/windows of the build.
constexpr const char* relayPath = "..\\..\\src\\startup\\quorvane.exe";

const std::string zeros =
    "[server] Counters: from clients 0 datagrams 0 bytes, truncated 0, refused 0 (too short 0, bad length 0, "
    "authentication 0, bad header 0), replays 0, fragments buffered 0, messages completed 0, incomplete dropped 0 "
    "(expired 0, pushed out 0, far behind 0, too large 0, mismatched 0, over budget 0, session ended 0), to "
    "WireGuard 0 datagrams 0 bytes, send failures 0; from WireGuard 0 datagrams 0 bytes, read errors 0, seal "
    "failures 0, to clients 0 datagrams 0 bytes, send failures 0; sessions created 0, swept 0, displaced 0, ended by "
    "read errors 0, refused at the limit 0, failed 0, live 0";

// The relay with its standard error read into lines, time stamps removed.
class relayProcess {
public:
    explicit relayProcess(std::string args) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&read_, &write, &inherit, 0)) return;
        SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = write;
        si.hStdError = write;
        std::string commandLine = std::string(relayPath) + " " + args;
        SetEnvironmentVariableA("QUORVANE_KEY", "counters test key");
        started_ = CreateProcessA(relayPath, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
        CloseHandle(write);
        if (started_) reader_ = std::thread([this] { readAll(); });
    }
    ~relayProcess() {
        if (started_) {
            TerminateProcess(pi_.hProcess, 0);
            WaitForSingleObject(pi_.hProcess, 5000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
        if (reader_.joinable()) reader_.join();
        if (read_) CloseHandle(read_);
    }
    relayProcess(const relayProcess&) = delete;
    relayProcess& operator=(const relayProcess&) = delete;

    bool started() const { return started_; }
    DWORD id() const { return pi_.dwProcessId; }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text_.substr(start, end - start);
            out.push_back(line.size() > 20 ? line.substr(20) : "!" + line);  // "YYYY/MM/DD HH:MM:SS "
        }
        return out;
    }

    // Waits until n lines begin with prefix.
    bool waitFor(const std::string& prefix, size_t n = 1) {
        for (int i = 0; i < 20000; i++) {
            size_t seen = 0;
            for (const std::string& l : lines()) seen += l.rfind(prefix, 0) == 0;
            if (seen >= n) return true;
            Sleep(1);
        }
        return false;
    }

private:
    void readAll() {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(read_, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            text_.append(buffer, n);
        }
    }

    HANDLE read_ = nullptr;
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
    std::thread reader_;
    std::mutex mu_;
    std::string text_;  // guarded by mu_
};

HANDLE openCountersEvent(DWORD pid) {
    std::string id = std::to_string(pid);
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("Global\\quorvane-counters-" + id).c_str());
    if (!e) e = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("Local\\quorvane-counters-" + id).c_str());
    return e;
}

TEST(WindowsCountersEvent, EachSetWritesOneLineAndNothingElse) {
    relayProcess relay("-mode server -listen 127.0.0.1:0 -forward 127.0.0.1:9");
    ASSERT_TRUE(relay.started()) << relayPath << ": error " << GetLastError();
    ASSERT_TRUE(relay.waitFor("[server] Ready on ")) << ::testing::PrintToString(relay.lines());
    HANDLE event = openCountersEvent(relay.id());
    ASSERT_NE(event, nullptr) << "no counters event for process " << relay.id();
    for (size_t n = 1; n <= 2; n++) {
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(relay.waitFor("[server] Counters: ", n)) << ::testing::PrintToString(relay.lines());
    }
    CloseHandle(event);
    std::vector<std::string> lines = relay.lines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[quorvane] mode=server listen=127.0.0.1:0 forward=127.0.0.1:9");
    EXPECT_EQ(lines[1].rfind("[server] Ready on 127.0.0.1:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], zeros);
    EXPECT_EQ(lines[3], zeros);
}

}  // namespace
}  // namespace quorvane
