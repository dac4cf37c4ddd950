#include "common/net/address.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/system/system.h"

#ifdef QUORVANE_STATIC_NSS
#include <nss.h>
#endif

namespace quorvane {

udpAddr anyIPv6(uint16_t port) {
    const uint8_t any[16] = {};
    return udpAddr::ipv6(any, port);
}

udpAddr loopbackIPv6(uint16_t port) {
    const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return udpAddr::ipv6(loopback, port);
}

std::string toString(const udpAddr& addr) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 16];
    if (addr.isIPv4()) {
        uint32_t ip = addr.ipv4();
        snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                 ip & 0xFF, static_cast<unsigned>(addr.port));
        return text;
    }
    char host[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, addr.ip6.data(), host, sizeof host);
    std::string out = "[";
    out += host;
    if (addr.zone != 0) {
        char name[IF_NAMESIZE];
        out += '%';
        out += if_indextoname(addr.zone, name) ? std::string(name) : std::to_string(addr.zone);
    }
    out += "]:";
    out += std::to_string(addr.port);
    return out;
}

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

#ifdef QUORVANE_STATIC_NSS
// A static glibc has the files and dns modules built in, but dlopens the
// system's libnss_*.so for any other module /etc/nsswitch.conf names (mdns,
// resolve, myhostname, ldap...): a library built for another glibc, or none at
// all on musl systems. So host lookups, of either family, use the built-in
// two alone: /etc/hosts, then the name servers of /etc/resolv.conf.
void useBuiltinHostLookups() {
    static const int configured = __nss_configure_lookup("hosts", "files dns");
    (void)configured;
}
#endif

bool isLinkLocal(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

// A link-local address means nothing without its interface, and only a
// link-local address has one: the kernel sends to fe80::/10 only with a
// zone, and reports one with every datagram from such an address and with
// no other, so a zone anywhere else would make the client relay refuse
// every answer from its server.
result<udpAddr> ipv6Literal(const std::string& host, const in6_addr& a, uint32_t zone) {
    udpAddr addr = udpAddr::ipv6(a.s6_addr, 0, zone);
    if (isLinkLocal(a) && zone == 0) {
        return error::failure("link-local address \"" + host + "\" needs a zone, as in [" + host + "%eth0]");
    }
    if (!isLinkLocal(a) && zone != 0) {
        return error::failure("zone in \"" + host + "\": only a link-local address (fe80::/10) takes one");
    }
    return addr;
}

// "fe80::1%eth0" or "fe80::1%2": an IPv6 address and its interface, by name
// or number.
result<udpAddr> scopedLiteral(const std::string& host) {
    size_t percent = host.find('%');
    std::string address = host.substr(0, percent), zone = host.substr(percent + 1);
    in6_addr a{};
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1) {
        return error::failure("zone in \"" + host + "\": only an IPv6 address takes one");
    }
    if (zone.empty()) return error::failure("empty zone in \"" + host + "\"");
    unsigned index = 0;
    bool numeric = zone.size() <= 9 && zone.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        index = static_cast<unsigned>(std::stoul(zone));
        char name[IF_NAMESIZE];
        if (index != 0 && !if_indextoname(index, name)) index = 0;
    } else {
        index = if_nametoindex(zone.c_str());
    }
    if (index == 0) return error::failure("unknown zone \"" + zone + "\" in \"" + host + "\": no such interface");
    return ipv6Literal(host, a, index);
}

// Copies the first address of `family` in list to out.
bool copyFirst(const addrinfo* list, int family, socketAddress& out) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != family || a->ai_addr == nullptr) continue;
        std::memcpy(&out, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof out));
        return true;
    }
    return false;
}

// The first address of host that getaddrinfo gives with `flags`: its first
// IPv4 address, which is the one an IPv4-only lookup gives (getaddrinfo
// orders the addresses of one family the same whatever else it found), so
// that a name keeps the address it always had; its first IPv6 address for a
// name without IPv4. Copied out rather than cast: sockaddr is less aligned
// than sockaddr_in, which matters on 32-bit ARM.
// Returns 0, or getaddrinfo's error (EAI_NONAME when it found no address of
// either family).
int lookUp(const std::string& host, int flags, socketAddress& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == 0 && !copyFirst(found, AF_INET, out) && !copyFirst(found, AF_INET6, out)) rc = EAI_NONAME;
    if (found) freeaddrinfo(found);
    return rc;
}

bool foundNothing(int rc) { return rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY; }

result<udpAddr> resolveHost(const std::string& host) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return udpAddr{ntohl(literal.s_addr), 0};
    in6_addr literal6{};
    if (inet_pton(AF_INET6, host.c_str(), &literal6) == 1) return ipv6Literal(host, literal6, 0);
    if (host.find('%') != std::string::npos) return scopedLiteral(host);
    if (host.find(':') != std::string::npos) return error::failure("invalid IPv6 address \"" + host + "\"");
    if (isInvalidName(host)) return error::failure("lookup " + host + ": no such host");
#ifdef QUORVANE_STATIC_NSS
    useBuiltinHostLookups();
#endif

    // One lookup of both families: /etc/hosts answers for either without
    // a question to a name server, and DNS is asked for A and AAAA at once.
    // AI_ADDRCONFIG leaves out the family this host has no address of
    // (loopback aside): on an IPv6-only network the answer is IPv6, and
    // with DNS64 a name with an A record only gets its NAT64 address. A name
    // with nothing of the host's families is looked up again in both, so
    // that one with only an address the host reaches anyway (127.0.0.1 on an
    // IPv6-only host, as "localhost" often is) resolves as it always did.
    startNetworking();
    socketAddress sa{};
    int rc = lookUp(host, AI_ADDRCONFIG, sa);
    if (foundNothing(rc)) rc = lookUp(host, 0, sa);
    if (rc != 0) return error::failure("lookup " + host + ": " + (foundNothing(rc) ? "no such host" : gai_strerror(rc)));
    if (sa.any.sa_family == AF_INET) return fromSockaddr(sa.v4);
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &sa.v6.sin6_addr, text, sizeof text);
    return ipv6Literal(text, sa.v6.sin6_addr, sa.v6.sin6_scope_id);
}

}  // namespace

result<udpAddr> resolveUDPAddr(std::string_view text, uint32_t emptyHost) {
    std::string host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        // "[host]:port": the brackets let an IPv6 address keep its colons.
        size_t close = text.find(']');
        if (close == std::string_view::npos) return error::failure("missing ']' in address");
        host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return error::failure("missing port in address");
        if (rest.front() != ':') return error::failure("unexpected text after ']' in address");
        portText = rest.substr(1);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return error::failure("missing port in address");
        host = std::string(text.substr(0, colon));
        if (host.find(':') != std::string::npos) {
            return error::failure("too many colons in address: an IPv6 address goes in brackets, as in [::1]:51820");
        }
        portText = text.substr(colon + 1);
    }

    result<uint16_t> port = parsePort(portText);
    if (!port.ok()) return port.err;
    if (host.empty()) return udpAddr{emptyHost, port.value};

    result<udpAddr> ip = resolveHost(host);
    if (!ip.ok()) return ip.err;
    ip.value.port = port.value;
    return ip;
}

}  // namespace quorvane
