// The Windows socket layer where it differs from Linux: the switch that keeps
// ICMP reports out of receives, closing, the memory a batch takes, and the
// text of names and values outside ASCII.
//
// Wine cannot show a receive failing with an ICMP report: its
// SIO_UDP_CONNRESET is a stub and it never makes a receive fail so, with the
// report on or off (tried: an answer to a closed port, then a datagram, which
// arrives whole). Nor does it end a waiting receive on CancelIoEx, so the
// wake-up datagram is what ends it here.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/net/batch.h"
#include "common/system/system.h"
#include "common/net/udp.h"
#include "common/system/windows/errors.h"
#include "common/system/windows/text.h"
#include "support/loopback.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSocket, ARefusedICMPSwitchIsTheFailureAndItsReason) {
    startNetworking();
    EXPECT_EQ(ignoreICMPErrors(INVALID_SOCKET).message(), "WSAIoctl SIO_UDP_CONNRESET: Socket operation on non-socket");
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_FALSE(ignoreICMPErrors(s)) << ignoreICMPErrors(s).message();
    closesocket(s);
}

// A receiver waiting on a socket that can no longer send (shut down for
// sending: the wake-up from the socket itself fails) still ends on close().
TEST(WindowsSocket, CloseWakesTheReceiverOfASocketThatCannotSend) {
    const struct {
        const char* name;
        bool batched;
    } cases[] = {{"receiveFrom", false}, {"datagramBatch", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        udpSocket s = bindLoopback();
        udpAddr where = localOf(s);
        std::future<std::string> outcome = std::async(std::launch::async, [&s, batched = c.batched] {
            uint8_t buffer[64];
            if (!batched) {
                result<received> r = s.receiveFrom(buffer);
                return r.ok() ? std::string("a datagram") : r.err.message();
            }
            datagramBatch batch(4, maxPacketSize);
            error err = batch.receive(s);
            return err ? err.message() : std::string("a datagram");
        });
        std::this_thread::sleep_for(50ms);  // most likely waiting by now; either way it must end
        SOCKET handle = static_cast<SOCKET>(static_cast<unsigned>(s.descriptor()));
        ASSERT_EQ(shutdown(handle, SD_SEND), 0) << WSAGetLastError();
        ASSERT_TRUE(s.sendTo({}, where)) << "the socket still sends";
        s.close();
        if (outcome.wait_for(20s) != std::future_status::ready) {
            // Free the receiver, so that the test ends, and fail.
            udpSocket rescuer = bindLoopback();
            (void)rescuer.sendTo({}, where);
            outcome.wait();
            FAIL() << "close() did not wake the receiver";
        }
        EXPECT_EQ(outcome.get(), closedSocketMessage);
    }
}

// Bytes of private memory the process has committed, from its address space.
size_t committedBytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (uint8_t* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<uint8_t*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    }
    return total;
}

// Windows receives one datagram per call into the first buffer; VirtualAlloc
// commits what it maps, so a batch of four (a server session's) maps one.
TEST(WindowsSocket, ABatchCommitsTheOneBufferItUses) {
    size_t before = committedBytes();
    auto batch = std::make_unique<datagramBatch>(4, maxPacketSize);
    size_t commit = committedBytes() - before;
    std::printf("[ commit   ] datagramBatch(4, %zu): %zu KiB\n", maxPacketSize, commit / 1024);
    EXPECT_LT(commit, 2 * maxPacketSize);
}

TEST(WindowsText, NamesAndValuesOutsideASCIIKeepTheirBytes) {
    const std::string names[] = {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.key", "\xe5\xaf\x86\xe9\x92\xa5.key",
                                 "key\xc2\xa0with no-break space", "\xf0\x9f\x94\x91"};
    for (const std::string& name : names) {
        EXPECT_EQ(utf8FromWide(wideFromUTF8(name)), name);
        ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVANE_TEST_TEXT", wideFromUTF8(name).c_str()));
        EXPECT_EQ(environmentValue("QUORVANE_TEST_TEXT"), name);
    }
    EXPECT_EQ(wideFromUTF8("\xd0\xba"), std::wstring(L"\x043a"));
    std::wstring longValue(5000, L'\x043a');
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVANE_TEST_TEXT", longValue.c_str()));
    EXPECT_EQ(environmentValue("QUORVANE_TEST_TEXT"), utf8FromWide(longValue));
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVANE_TEST_TEXT", nullptr));
    EXPECT_EQ(environmentValue("QUORVANE_TEST_TEXT"), "");
}

}  // namespace
}  // namespace quorvane
