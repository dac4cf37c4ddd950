/*
 * Starts the binary under test as a child process, natively or through an emulator, and collects
 * its exit status and output for the tests. The settings are read from the environment at the
 * first call of target(), and later calls share that result. The process constructor builds the
 * arguments, forks, and starts two threads that append the child's pipes to err_ and out_ under
 * mu_. wait() reaps the child and joins those threads, so text read after it has returned a status
 * is complete. The helpers that stop a process or measure its memory need just a pid and work
 * through /proc.
 */
#include "support/process.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {

namespace {

// A seccomp filter that answers getrandom with EPERM and lets every other
// call through; for this process and what it executes.
bool refuseRandomness() {
    // A jump offset counts the instructions to skip: getrandom takes 0 and reaches the EPERM
    // return just below, another call number takes 1 and lands on the allow. The two returns must
    // keep this order.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
    // process. Both settings survive execve.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct testTarget {
    std::string binary = QUORVANE_BINARY;
    std::string emulator;  // empty: run natively
    std::string cpu;       // qemu-user's CPU model; empty: its default
    double timeScale = 1;
    bool wide = false;  // under an emulator: a 64-bit program
    bool wine = false;  // the emulator is wine, the binary a Windows exe
};

// Under an emulator the program's address space: 4 GiB at a fixed place in
// the emulator's, far from where Linux puts anything of its own on amd64
// (see process::process).
constexpr uint64_t guestBase = uint64_t{1} << 40;
// The range is half open: 1099511627776 up to but not including 1103806595072.
constexpr uint64_t guestSize = uint64_t{1} << 32;

// Ends the test runner itself with status 2, so it must not run in a forked child. The process
// constructor calls target() before it forks.
[[noreturn]] void badSetting(const std::string& what) {
    std::fprintf(stderr, "quorvane tests: %s\n", what.c_str());
    std::exit(2);
}

// The static is initialised once, even if threads race to the first call; a later change to the
// environment has no effect.
const testTarget& target() {
    static const testTarget chosen = [] {
        testTarget t;
        // A variable set to the empty string counts as unset, so an empty QUORVANE_TEST_EMULATOR
        // means a native run.
        auto setting = [](const char* name) -> const char* {
            const char* v = std::getenv(name);
            return v && *v ? v : nullptr;
        };
        if (const char* b = setting("QUORVANE_TEST_BINARY")) t.binary = b;
        if (const char* e = setting("QUORVANE_TEST_EMULATOR")) t.emulator = e;
        if (const char* c = setting("QUORVANE_TEST_EMULATOR_CPU")) t.cpu = c;
        if (const char* s = setting("QUORVANE_TEST_TIME_SCALE")) {
            char* end = nullptr;
            t.timeScale = std::strtod(s, &end);
            // For "2x" strtod stops at the x, so *end is not the terminator. The range test is
            // negated so that NaN, which fails both comparisons, is refused too.
            if (*end != '\0' || !(t.timeScale >= 1 && t.timeScale <= 100)) {
                badSetting(std::string("QUORVANE_TEST_TIME_SCALE=") + s + " is not a number from 1 to 100");
            }
        }
        // Checked here, or a wrong path shows as every case failing with
        // status 127. An emulator only needs to read the binary.
        if (!t.emulator.empty() && ::access(t.emulator.c_str(), X_OK) != 0) {
            badSetting("emulator " + t.emulator + ": " + strerror(errno));
        }
        if (::access(t.binary.c_str(), t.emulator.empty() ? X_OK : R_OK) != 0) {
            badSetting("binary under test " + t.binary + ": " + strerror(errno));
        }
        // Judged by the file name alone: /usr/lib/wine/wine64 gives "wine64", which begins with
        // "wine". Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
        // name.
        t.wine = !t.emulator.empty() && t.emulator.substr(t.emulator.rfind('/') + 1).rfind("wine", 0) == 0;
        if (!t.cpu.empty() && (t.emulator.empty() || t.wine)) {
            badSetting("QUORVANE_TEST_EMULATOR_CPU=" + t.cpu + " needs a qemu-user emulator");
        }
        if (t.wine) {
            std::ifstream exe(t.binary, std::ios::binary);
            char magic[2] = {};
            if (!exe.read(magic, 2) || magic[0] != 'M' || magic[1] != 'Z') {
                badSetting("binary under test " + t.binary + ": not a Windows exe");
            }
        } else if (!t.emulator.empty()) {
            std::ifstream elf(t.binary, std::ios::binary);
            char ident[EI_NIDENT] = {};
            if (!elf.read(ident, EI_NIDENT) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
                badSetting("binary under test " + t.binary + ": not an ELF file");
            }
            // The class byte decides whether the constructor adds -R.
            t.wide = ident[EI_CLASS] == ELFCLASS64;
        }
        return t;
    }();
    return chosen;
}

}  // namespace

// The pointer stays valid because the string belongs to the static in target().
const char* quorvaneBinary() { return target().binary.c_str(); }

const char* quorvaneEmulator() { return target().emulator.empty() ? nullptr : target().emulator.c_str(); }

bool underWine() { return target().wine; }

// Under wine /work/quorvane.exe becomes Z:\work\quorvane.exe.
std::string programName() {
    std::string name = target().binary;
    if (!target().wine) return name;
    std::replace(name.begin(), name.end(), '/', '\\');
    return "Z:" + name;
}

// With a scale of 1.5, 20000 ms become 30000 ms. The scale is at least 1, so a limit is not
// shortened.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(std::llround(static_cast<double>(limit.count()) * target().timeScale));
}

// Polls the state of each thread about once a millisecond. After a timeout the SIGSTOP has still
// been sent, so the caller needs resumeProcess even when this returns false.
bool stopProcess(pid_t pid, std::chrono::milliseconds limit) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream stat(task.path() / "stat");
            std::string text;
            std::getline(stat, text);
            // "pid (name) S ...": the state follows the name's last ')'.
            size_t close = text.rfind(')');
            // A thread that exits between the listing and the read leaves no usable text and must
            // not count as running. close + 2 steps over the ')' and the space.
            if (close == std::string::npos || close + 2 >= text.size()) continue;  // gone meanwhile
            char state = text[close + 2];
            // 'T' is stopped by a signal, 't' by a tracer; neither runs.
            if (state != 'T' && state != 't') all = false;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void resumeProcess(pid_t pid) { ::kill(pid, SIGCONT); }

// Adds up the "Rss:" lines of smaps, each credited to the mapping whose header came last. If the
// file cannot be opened, both sums stay 0.
residentMemory residentKiB(pid_t pid) {
    const testTarget& t = target();
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    residentMemory memory;
    size_t* side = &memory.program;
    std::string line;
    while (std::getline(smaps, line)) {
        // Each mapping begins with a line "start-end perms ...", in hex.
        size_t dash = line.find_first_not_of("0123456789abcdef");
        // Field lines such as "Rss:" start with a capital, which is no lowercase hex digit, so
        // dash is 0 for them and they are not taken for a header.
        if (dash != 0 && dash != std::string::npos && line[dash] == '-') {
            uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
            // The lower bound is tested first, so the unsigned subtraction cannot wrap.
            bool ofProgram = t.emulator.empty() || (start >= guestBase && start - guestBase < guestSize);
            side = ofProgram ? &memory.program : &memory.emulator;
        } else if (line.rfind("Rss:", 0) == 0) {
            *side += std::stoul(line.substr(4));
        }
    }
    return memory;
}

namespace {

// Runs in a thread of its own and owns fd. It ends at end of file, once the last write end is
// closed, or at an error other than EINTR. The lock is taken after the read, so a quiet pipe does
// not block stderrText().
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
    // Close-on-exec keeps these descriptors out of other children that execute a program. A write
    // end left open there would hold back end of file after this child has died. The dup2 copies
    // below do not carry the flag.
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    const testTarget& t = target();
    std::string path = t.binary;
    std::vector<std::string> argvStore;
    std::map<std::string, std::string> env = opts.env;
    if (t.wine) {
        // Wine's own settings, from the test run's environment; the exe sees
        // the rest as its environment.
        if (opts.argv0 || opts.memoryLimit) throw std::runtime_error("under wine: no argv0 and no memory limit");
        // emplace leaves an existing entry alone, so a value from opts.env wins over the test
        // run's.
        for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINESERVER", "HOME"}) {
            if (const char* v = std::getenv(name)) env.emplace(name, v);
        }
        // Wine reads the command line and the environment in the locale's
        // encoding: UTF-8, as the tests write them.
        env.emplace("LC_ALL", "C.UTF-8");
        path = t.emulator;
        argvStore = {t.emulator, t.binary};
    } else if (!t.emulator.empty()) {
        // qemu-user's -0 hands the program the argv[0] chosen here. -B puts
        // the program's address space where residentKiB looks for it, and
        // -R makes it 4 GiB for a 64-bit program too, as it is for a 32-bit
        // one (which takes no other size).
        path = t.emulator;
        argvStore = {t.emulator, "-0", opts.argv0.value_or(t.binary), "-B", std::to_string(guestBase)};
        if (t.wide) argvStore.insert(argvStore.end(), {"-R", std::to_string(guestSize)});
        if (!t.cpu.empty()) argvStore.insert(argvStore.end(), {"-cpu", t.cpu});
        // The binary follows the emulator's options: qemu-user takes what comes after it as the
        // program's own arguments.
        argvStore.push_back(t.binary);
    } else {
        // Just the name changes here; execve still gets the binary's path.
        argvStore.push_back(opts.argv0.value_or(path));
    }
    argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    // These arrays point into the strings of argvStore and envStore, so neither store may change
    // once they are filled.
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The arrays are built before the fork because the runner may have other threads, such as the
    // readers of another process. One of them could hold the allocator's lock at the fork, and the
    // child would then hang on an allocation.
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
        if (opts.memoryLimit) {
            rlimit limit{*opts.memoryLimit, *opts.memoryLimit};
            if (setrlimit(t.emulator.empty() ? RLIMIT_AS : RLIMIT_DATA, &limit) != 0) _exit(126);
        }
        // Installed last, just before execve. Status 126 means that the setup failed, 127 that
        // execve did.
        if (opts.refuseRandom && !refuseRandomness()) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    // Each pipe has its own thread, so the child cannot block on one full pipe while the other is
    // being read. The threads hold references to members, so they must be joined before the object
    // goes.
    errReader_ = std::thread(readAll, errPipe[0], std::ref(mu_), std::ref(err_));
    outReader_ = std::thread(readAll, outPipe[0], std::ref(mu_), std::ref(out_));
}

// The joins below matter when wait() timed out: destroying a thread that is still joinable ends
// the runner.
process::~process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    if (errReader_.joinable()) errReader_.join();
    if (outReader_.joinable()) outReader_.join();
}

void process::signal(int sig) {
    if (target().wine && sig == SIGTERM) sig = SIGINT;
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (!status_) ::kill(pid_, sig);
}

// A child can be reaped once, so the status is kept for later calls. The child is checked before
// the deadline, so a zero timeout still polls once.
std::optional<int> process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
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

// Searches the whole text on each round, so earlier output matches too, and so does a needle that
// arrived in two reads.
bool process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderrText().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A run that is killed for its timeout normally reports 137; -1 means that the child was not
// reaped even after the kill.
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
// The match is 20 characters long. It checks digits and separators, not whether the date exists.
const std::regex stampPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
}

// An empty line becomes "!", and a last line without a newline is kept.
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

// The rest must equal message exactly; a trailing newline makes it false.
bool isLogLine(const std::string& line, const std::string& message) {
    std::smatch m;
    return std::regex_search(line, m, stampPrefix) && line.substr(static_cast<size_t>(m.length(0))) == message;
}

}  // namespace quorvane::testing
