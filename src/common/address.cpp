#include "common/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#ifdef QUORVANE_STATIC
#include <nss.h>
#endif

namespace quorvane {

std::string toString(const udpAddr& addr) {
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (addr.ip >> 24) & 0xFF, (addr.ip >> 16) & 0xFF,
             (addr.ip >> 8) & 0xFF, addr.ip & 0xFF, static_cast<unsigned>(addr.port));
    return text;
}

sockaddr_in toSockaddr(const udpAddr& addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr.ip);
    sa.sin_port = htons(addr.port);
    return sa;
}

udpAddr fromSockaddr(const sockaddr_in& sa) { return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

namespace {

result<uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return error::failure("missing port");
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 65535) {
            return error::failure("invalid port \"" + std::string(text) + "\": not a number from 0 to 65535");
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return error::failure("invalid port \"" + std::string(text) + "\": not a number from 0 to 65535");
    }
    return static_cast<uint16_t>(value);
}

// Names in the top-level domain "invalid" never exist (RFC 6761), so they are
// refused here instead of being sent to a name server.
bool isInvalidName(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view tld = "invalid";
    if (host.size() < tld.size()) return false;
    size_t start = host.size() - tld.size();
    for (size_t i = 0; i < tld.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(host[start + i])) != tld[i]) return false;
    }
    return start == 0 || host[start - 1] == '.';
}

#ifdef QUORVANE_STATIC
// A static glibc has the files and dns modules built in, but dlopens the
// system's libnss_*.so for any other module /etc/nsswitch.conf names (mdns,
// resolve, myhostname, ldap...): a library built for another glibc, or none at
// all on musl systems. So host lookups use the built-in two alone: /etc/hosts,
// then the name servers of /etc/resolv.conf.
void useBuiltinHostLookups() {
    static const int configured = __nss_configure_lookup("hosts", "files dns");
    (void)configured;
}
#endif

result<uint32_t> resolveHost(const std::string& host) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return ntohl(literal.s_addr);
    if (isInvalidName(host)) return error::failure("lookup " + host + ": no such host");
#ifdef QUORVANE_STATIC
    useBuiltinHostLookups();
#endif

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::string why = rc == EAI_NONAME || rc == EAI_NODATA || rc == 0 ? "no such host" : gai_strerror(rc);
        if (found) freeaddrinfo(found);
        return error::failure("lookup " + host + ": " + why);
    }
    // Copied out rather than cast: sockaddr is less aligned than sockaddr_in,
    // which matters on 32-bit ARM.
    sockaddr_in sa{};
    std::memcpy(&sa, found->ai_addr, sizeof sa);
    uint32_t ip = ntohl(sa.sin_addr.s_addr);
    freeaddrinfo(found);
    return ip;
}

}  // namespace

result<udpAddr> resolveUDPAddr(std::string_view text, uint32_t emptyHost) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return error::failure("missing port in address");
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    result<uint16_t> port = parsePort(text.substr(colon + 1));
    if (!port.ok()) return port.err;
    if (host.empty()) return udpAddr{emptyHost, port.value};

    result<uint32_t> ip = resolveHost(host);
    if (!ip.ok()) return ip.err;
    return udpAddr{ip.value, port.value};
}

}  // namespace quorvane
