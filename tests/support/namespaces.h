// Namespaces of a test's own: a network namespace with its loopback up, and
// files of /etc replaced for this process and its children alone. Moving
// the test process changes what every later test in it sees, so the tests
// that use these have binaries of their own; they need root, and in CI
// they must not be skipped.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quorvane::testing {

inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

inline std::string systemFailure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Moves this process into a new network namespace with its loopback up
// (127.0.0.1 and, where the kernel has IPv6, ::1). Returns why not, or "".
inline std::string enterNetworkNamespace() {
    if (geteuid() != 0) return "needs root";
    if (unshare(CLONE_NEWNET) != 0) return systemFailure("unshare(CLONE_NEWNET)");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemFailure("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failed;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) failed = systemFailure("SIOCGIFFLAGS");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (failed.empty() && ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = systemFailure("SIOCSIFFLAGS");
    ::close(fd);
    return failed;
}

// Writes a sysctl of this process's network namespace, e.g.
// "net/ipv6/bindv6only", and reads it back.
inline std::string setSysctl(const std::string& name, const std::string& value) {
    const std::string path = "/proc/sys/" + name;
    {
        std::ofstream out(path);
        out << value << "\n";
        if (!out.flush()) return "cannot write " + path;
    }
    std::ifstream in(path);
    std::string now;
    if (!(in >> now) || now != value) return path + " reads \"" + now + "\", not \"" + value + "\"";
    return "";
}

// Moves this process into a new mount namespace of its own, whose mounts
// stay out of the system's.
inline std::string enterMountNamespace() {
    if (geteuid() != 0) return "needs root";
    if (unshare(CLONE_NEWNS) != 0) return systemFailure("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return systemFailure("mount MS_PRIVATE");
    return "";
}

// In this mount namespace, /etc/NAME shows `text` (written to dir/NAME,
// which must outlive its use); /etc/NAME must exist to be covered.
inline std::string replaceEtcFile(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string copy = dir + "/" + name, target = "/etc/" + name;
    {
        std::ofstream out(copy);
        out << text;
        if (!out.flush()) return "cannot write " + copy;
    }
    if (mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return systemFailure("bind " + target);
    return "";
}

}  // namespace quorvane::testing
