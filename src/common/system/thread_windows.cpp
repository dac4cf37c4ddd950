// Threads and stopping on Windows. What SIGINT and SIGTERM do on Linux, the
// console's control events do here: Ctrl-C, Ctrl-Break, closing the console,
// logoff and shutdown all wake waitForTerminationSignal (as does a service
// stop, through requestStop). What SIGUSR1 does, a named event does: setting
// "Global\quorvane-counters-<process id>" (or, where the process may not
// create global objects, "Local\quorvane-counters-<process id>") asks for the
// counters line.
#include "common/system/thread.h"

#include <windows.h>
#include <process.h>
#include <sddl.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/system/windows/accounts.h"
#include "common/system/windows/errors.h"
#include "common/system/windows/stopping.h"

namespace quorvane {

namespace {

unsigned __stdcall runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}

// Manual-reset, so that every later wait sees it too; created before any
// control event can arrive and never closed.
HANDLE stopEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

std::atomic<int> stopSignal{0};
std::atomic<bool> logoffStops{true};

BOOL WINAPI onConsoleEvent(DWORD event) {
    int sig = SIGINT;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        break;
    case CTRL_LOGOFF_EVENT:
        if (!logoffStops.load()) return FALSE;
        sig = SIGTERM;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        sig = SIGTERM;
        break;
    default:
        return FALSE;
    }
    requestStop(sig);
    // The system ends the process once this returns (for the close, logoff
    // and shutdown events at once): the waiting thread ends it first, with
    // its shutdown line.
    Sleep(INFINITE);
    return TRUE;
}

void watchConsole() {
    stopEvent();
    static const BOOL installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    (void)installed;
}

// Who may set the counters event: SYSTEM, Administrators and the process's
// own account. Named, because the default rights of a service that runs as
// a virtual account or Local Service leave Administrators out.
std::wstring countersEventRights() {
    std::wstring sddl = L"D:(A;;0x100002;;;SY)(A;;0x100002;;;BA)";  // EVENT_MODIFY_STATE | SYNCHRONIZE
    result<std::vector<BYTE>> user = tokenUser();
    std::wstring text = user.ok() ? sidText(user.value.data()) : std::wstring();
    if (!text.empty()) sddl += L"(A;;0x100002;;;" + text + L")";
    return sddl;
}

HANDLE countersEvent() {
    static const HANDLE event = [] {
        std::wstring id = std::to_wstring(GetCurrentProcessId());
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(countersEventRights().c_str(), SDDL_REVISION_1,
                                                                 &descriptor, nullptr)) {
            attributes.lpSecurityDescriptor = descriptor;
        }
        SECURITY_ATTRIBUTES* rights = descriptor ? &attributes : nullptr;
        HANDLE e = CreateEventW(rights, FALSE, FALSE, (L"Global\\quorvane-counters-" + id).c_str());
        if (!e) e = CreateEventW(rights, FALSE, FALSE, (L"Local\\quorvane-counters-" + id).c_str());
        if (descriptor) LocalFree(descriptor);
        return e;
    }();
    return event;
}

}  // namespace

void requestStop(int sig) {
    int none = 0;
    stopSignal.compare_exchange_strong(none, sig);
    SetEvent(stopEvent());
}

void stopOnLogoff(bool stop) { logoffStops.store(stop); }

error startThread(std::function<void()> body, size_t stackSize) {
    auto* arg = new std::function<void()>(std::move(body));
    uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), runBody, arg,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        delete arg;
        return error::failure("_beginthreadex: " + windowsErrorText(GetLastError()));
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return {};
}

void blockTerminationSignals() { watchConsole(); }

int waitForTerminationSignal() {
    WaitForSingleObject(stopEvent(), INFINITE);
    return stopSignal.load();
}

void blockRelaySignals() {
    watchConsole();
    countersEvent();
}

int waitForTerminationSignal(const std::function<void()>& report) {
    HANDLE counters = countersEvent();
    HANDLE events[2] = {stopEvent(), counters};
    for (;;) {
        // The stop first: with both set, the process stops.
        DWORD woken = WaitForMultipleObjects(counters ? 2 : 1, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) {
            report();
            continue;
        }
        if (woken == WAIT_OBJECT_0) return stopSignal.load();
    }
}

size_t usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        size_t n = 0;
        for (; process != 0; process &= process - 1) n++;
        return n;
    }
    return 1;
}

void sleepUntil(monoTime deadline) { std::this_thread::sleep_until(deadline); }

// Windows has no batch scheduling class, and a lower priority would let any
// busy program starve the relay: the threads keep the normal one.
void preferBatchScheduling() {}

void preferPromptWakeups() {}

}  // namespace quorvane
