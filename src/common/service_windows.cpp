// Running under the Windows service manager. A process the manager started
// connects to it, reports itself running and stops on the manager's stop or
// shutdown control, through the same path as a Ctrl-C, with its shutdown
// line. Its lines go to %ProgramData%\quorvane\<service name>.log, appended,
// since a service has no console. A process started any other way finds no
// manager to connect to and runs as a console program.
#include <windows.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <csignal>
#include <mutex>
#include <string>

#include "common/system.h"
#include "common/windows/stopping.h"

namespace quorvane {

namespace {

int (*programMain)(int, char**) = nullptr;
int programArgc = 0;
char** programArgv = nullptr;

std::mutex statusMu;
SERVICE_STATUS_HANDLE statusHandle = nullptr;  // guarded by statusMu; null for a console program
SERVICE_STATUS status{};                       // guarded by statusMu

void report(DWORD state, int exitStatus = 0) {
    std::lock_guard<std::mutex> lock(statusMu);
    if (!statusHandle) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) status.dwCheckPoint++;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        requestStop(SIGTERM);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Standard error becomes the service's log file; every line is written
// through it, so the relays log as they do on a console.
void logToFile(const std::wstring& serviceName) {
    wchar_t base[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", base, MAX_PATH);
    std::wstring dir = (n > 0 && n < MAX_PATH ? std::wstring(base, n) : std::wstring(L"C:\\ProgramData")) + L"\\quorvane";
    // A folder made here is SYSTEM's and Administrators' alone: under the
    // rights it would inherit from ProgramData every user could read it and
    // add files to it. One that exists keeps its rights (the guide says how
    // to set them).
    PSECURITY_DESCRIPTOR adminsOnly = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                             &adminsOnly, nullptr)) {
        attributes.lpSecurityDescriptor = adminsOnly;
    }
    CreateDirectoryW(dir.c_str(), adminsOnly ? &attributes : nullptr);
    if (adminsOnly) LocalFree(adminsOnly);
    HANDLE file = CreateFileW((dir + L"\\" + serviceName + L".log").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, file);
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
    std::wstring name = argc > 0 && argv[0] ? argv[0] : L"quorvane";
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), onControl, nullptr);
    if (!handle) return;
    {
        std::lock_guard<std::mutex> lock(statusMu);
        statusHandle = handle;
    }
    // Users logging off do not stop a service.
    stopOnLogoff(false);
    report(SERVICE_START_PENDING);
    logToFile(name);
    report(SERVICE_RUNNING);
    // The command line the service was registered with, not the start
    // parameters: the same options as from a console.
    exitNow(programMain(programArgc, programArgv));
}

// Whether the service manager started this process: its parent is
// services.exe. Asked first because StartServiceCtrlDispatcher, in a process
// the manager did not start, may wait for seconds (wine: ten) before it
// fails.
bool startedByServiceManager() {
    DWORD parent = 0;
    HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (all == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(all, &entry); more; more = Process32NextW(all, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(all);
    HANDLE process = parent ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent) : nullptr;
    if (!process) return false;
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    BOOL named = QueryFullProcessImageNameW(process, 0, path, &length);
    CloseHandle(process);
    if (!named) return false;
    std::wstring image(path, length);
    const std::wstring services = L"\\services.exe";
    return image.size() >= services.size() &&
           CompareStringOrdinal(image.c_str() + image.size() - services.size(), static_cast<int>(services.size()),
                                services.c_str(), static_cast<int>(services.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

void serviceEnding(int exitStatus) { report(SERVICE_STOPPED, exitStatus); }

int runProgram(int argc, char** argv, int (*main)(int, char**)) {
    programMain = main;
    programArgc = argc;
    programArgv = argv;
    wchar_t anyName[] = L"";  // ignored for a service of its own process
    SERVICE_TABLE_ENTRYW services[] = {{anyName, serviceMain}, {nullptr, nullptr}};
    if (startedByServiceManager() && StartServiceCtrlDispatcherW(services)) return 0;
    // Started from a console, or by anything but the service manager
    // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
    return main(argc, argv);
}

}  // namespace quorvane
