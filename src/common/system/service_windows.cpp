// Running under the Windows service manager. A process the manager started
// connects to it, reports itself running and stops on the manager's stop or
// shutdown control, through the same path as a Ctrl-C, with its shutdown
// line. Its lines go to %ProgramData%\quorvane\<service name>.log, appended,
// since a service has no console. A process started any other way finds no
// manager to connect to and runs as a console program.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <csignal>
#include <mutex>
#include <string>

#include "common/system/system.h"
#include "common/system/windows/errors.h"
#include "common/system/windows/service_log.h"
#include "common/system/windows/stopping.h"
#include "common/system/windows/text.h"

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

// The account a SID names, "DOMAIN\name", or the SID itself.
std::string accountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
        std::wstring account = domainLength > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        return utf8FromWide(account);
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::string out = utf8FromWide(text);
    LocalFree(text);
    return out;
}

bool isSystemOrAdministrators(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The attributes of the object an open handle reaches.
result<BY_HANDLE_FILE_INFORMATION> informationOf(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return error::failure(windowsErrorText(GetLastError()));
    return info;
}

void reportEvent(const std::wstring& serviceName, const std::string& line) {
    HANDLE source = RegisterEventSourceW(nullptr, serviceName.c_str());
    if (!source) return;
    std::wstring text = wideFromUTF8(line);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// Standard error becomes the service's log file; every line is written
// through it, so the relays log as they do on a console. A folder or file
// that fails the checks is not written to: the reason goes to the Event Log
// and the service stops with status 1, rather than run without a log.
bool logToFile(const std::wstring& serviceName) {
    wchar_t base[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramData", base, MAX_PATH);
    std::wstring dir = (n > 0 && n < MAX_PATH ? std::wstring(base, n) : std::wstring(L"C:\\ProgramData")) + L"\\quorvane";
    std::wstring path = dir + L"\\" + serviceName + L".log";
    makeLogFolder(dir);
    error refused = checkLogFolder(dir);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!refused) {
        result<HANDLE> opened = openLogFile(path);
        if (opened.ok()) file = opened.value;
        refused = opened.err;
    }
    if (refused) {
        reportEvent(serviceName, "Not logging to " + utf8FromWide(path) + ": " + refused.message());
        return false;
    }
    SetStdHandle(STD_ERROR_HANDLE, file);
    return true;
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
    if (!logToFile(name)) exitNow(1);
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

void makeLogFolder(const std::wstring& dir) {
    // Owned by Administrators, and SYSTEM's and Administrators' alone: under
    // the rights it would inherit from ProgramData every user could read it
    // and add files to it.
    PSECURITY_DESCRIPTOR adminsOnly = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                             &adminsOnly, nullptr)) {
        attributes.lpSecurityDescriptor = adminsOnly;
    }
    CreateDirectoryW(dir.c_str(), adminsOnly ? &attributes : nullptr);
    if (adminsOnly) LocalFree(adminsOnly);
}

std::string whyOthersMayChange(PSID owner, const ACL* dacl) {
    if (!owner || !isSystemOrAdministrators(owner)) {
        return "is owned by " + (owner ? accountName(owner) : std::string("nobody")) + ", not by SYSTEM or Administrators";
    }
    if (!dacl) return "may be changed by everyone (it has no access list)";
    // Anything beyond reading and listing lets an account add, remove or
    // rename what the folder holds, or change who may.
    constexpr ACCESS_MASK readOnly = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, reinterpret_cast<void**>(&ace))) continue;
        // Rights only for what the folder's contents inherit: the log file
        // is opened as no link, and a file another account made is not
        // opened at all without a right to the folder.
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & ~readOnly) == 0 || isSystemOrAdministrators(sid)) continue;
        if (IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;  // stands for no one on the folder itself
        return "may be changed by " + accountName(sid);
    }
    return "";
}

error checkLogFolder(const std::wstring& dir) {
    std::string name = utf8FromWide(dir);
    HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return error::failure(name + ": " + windowsErrorText(GetLastError()));
    result<BY_HANDLE_FILE_INFORMATION> info = informationOf(h);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD got = info.ok() ? GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &descriptor)
                          : ERROR_SUCCESS;
    CloseHandle(h);
    if (!info.ok()) return error::failure(name + ": " + info.err.message());
    if (got != ERROR_SUCCESS) return error::failure(name + ": " + windowsErrorText(got));
    std::string why;
    if (info.value.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = "is a link";
    } else if (!(info.value.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "is not a folder";
    } else {
        why = whyOthersMayChange(owner, dacl);
    }
    LocalFree(descriptor);
    if (why.empty()) return {};
    return error::failure("the folder " + name + " " + why);
}

result<HANDLE> openLogFile(const std::wstring& path) {
    std::string name = utf8FromWide(path);
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error::failure(name + ": " + windowsErrorText(GetLastError()));
    result<BY_HANDLE_FILE_INFORMATION> info = informationOf(file);
    std::string why;
    if (!info.ok()) {
        why = info.err.message();
    } else if (info.value.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = "is a link";
    } else if (info.value.nNumberOfLinks > 1) {
        why = "has other names (hard links)";
    }
    if (why.empty()) return file;
    CloseHandle(file);
    return error::failure(name + " " + why);
}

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
