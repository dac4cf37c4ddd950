// Stopping and the counters line on Windows: the named counters event of
// this process asks for a report and the wait goes on; a stop request (what
// the console handler and the service control handler make of their events)
// ends the wait with its signal number. The console events themselves come
// from outside: the black-box tests send SIGINT to wine, which delivers
// CTRL_C_EVENT. Wine cannot show the service manager's controls.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>

#include "common/system/thread.h"
#include "common/system/windows/stopping.h"

namespace quorvane {
namespace {

HANDLE openCountersEvent() {
    std::wstring id = std::to_wstring(GetCurrentProcessId());
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Global\\quorvane-counters-" + id).c_str());
    if (!e) e = OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Local\\quorvane-counters-" + id).c_str());
    return e;
}

TEST(WindowsStopping, CountersEventReportsAndAStopEndsTheWait) {
    blockRelaySignals();
    std::atomic<int> reports{0};
    auto waiting = std::async(std::launch::async, [&] { return waitForTerminationSignal([&] { reports++; }); });
    HANDLE counters = openCountersEvent();
    ASSERT_NE(counters, nullptr) << "no counters event named after process " << GetCurrentProcessId();
    for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(SetEvent(counters));
        for (int tries = 0; tries < 2000 && reports.load() < i; tries++) Sleep(1);
        EXPECT_EQ(reports.load(), i);
    }
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    requestStop(SIGTERM);
    requestStop(SIGINT);  // only the first one counts
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), SIGTERM);
    CloseHandle(counters);
}

}  // namespace
}  // namespace quorvane
