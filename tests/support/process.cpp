#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {

const char* quorvaneBinary() { return QUORVANE_BINARY; }

namespace {

void readAll(int fd, std::mutex& mu, std::string& sink) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu);
        sink.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
}

}  // namespace

process::process(const processOptions& opts) {
    int errPipe[2], outPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    std::string path = quorvaneBinary();
    std::vector<std::string> argvStore;
    argvStore.push_back(opts.argv0.value_or(path));
    argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        // The test runner may block signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (opts.addressSpaceLimit) {
            rlimit limit{*opts.addressSpaceLimit, *opts.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    errReader_ = std::thread(readAll, errPipe[0], std::ref(mu_), std::ref(err_));
    outReader_ = std::thread(readAll, outPipe[0], std::ref(mu_), std::ref(out_));
}

process::~process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    if (errReader_.joinable()) errReader_.join();
    if (outReader_.joinable()) outReader_.join();
}

void process::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

std::optional<int> process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // The pipes close with the child; collect the rest of its output.
            if (errReader_.joinable()) errReader_.join();
            if (outReader_.joinable()) outReader_.join();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string process::stderrText() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

std::string process::stdoutText() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

bool process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderrText().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

finished run(const processOptions& opts, std::chrono::milliseconds timeout) {
    process p(opts);
    std::optional<int> status = p.wait(timeout);
    if (!status) {
        p.signal(SIGKILL);
        status = p.wait();
    }
    return {status.value_or(-1), p.stderrText(), p.stdoutText()};
}

namespace {
const std::regex stampPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
}

std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, stampPrefix)) {
            lines.push_back(line.substr(static_cast<size_t>(m.length(0))));
        } else {
            lines.push_back("!" + line);
        }
    }
    return lines;
}

bool isLogLine(const std::string& line, const std::string& message) {
    std::smatch m;
    return std::regex_search(line, m, stampPrefix) && line.substr(static_cast<size_t>(m.length(0))) == message;
}

}  // namespace quorvane::testing
