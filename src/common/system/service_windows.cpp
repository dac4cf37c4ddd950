// Running under the Windows service manager. A process the manager started
// connects to it, reports itself running and stops on the manager's stop or
// shutdown control, through the same path as a Ctrl-C, with its shutdown
// line. Its lines go to %ProgramData%\quorvane\<service name>.log, appended,
// since a service has no console. It is meant to run as an account of its own
// (NT SERVICE\<service name>, or Local Service), not as LocalSystem: the log
// folder may belong to that account. A process started any other way finds
// no manager to connect to and runs as a console program.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <csignal>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/system/system.h"
#include "common/system/windows/accounts.h"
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
bool ending = false;                           // guarded by statusMu: the service reported itself stopped
HANDLE dispatcherReturned = nullptr;           // set once StartServiceCtrlDispatcher has returned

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
    std::wstring text = sidText(sid);
    return text.empty() ? "an unknown account" : utf8FromWide(text);
}

bool isSystemOrAdministrators(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

bool isTrusted(PSID sid, const ownAccounts& own) { return isSystemOrAdministrators(sid) || own.has(sid); }

std::vector<BYTE> sidBytes(PSID sid) {
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

error cngFailure(const char* call, NTSTATUS rc) {
    return error::failure(std::string(call) + ": status " + std::to_string(static_cast<unsigned long>(rc)));
}

result<std::vector<BYTE>> sha1(std::span<const BYTE> data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS rc = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    if (rc != 0) return cngFailure("BCryptOpenAlgorithmProvider(SHA1)", rc);
    std::vector<BYTE> digest(20);
    rc = BCryptHash(alg, nullptr, 0, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), digest.data(),
                    static_cast<ULONG>(digest.size()));
    BCryptCloseAlgorithmProvider(alg, 0);
    if (rc != 0) return cngFailure("BCryptHash(SHA1)", rc);
    return digest;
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
    ownAccounts own = accountsOf(serviceName);
    makeLogFolder(dir, own);
    error refused = checkLogFolder(dir, own);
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

std::wstring sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::wstring out = text;
    LocalFree(text);
    return out;
}

result<std::vector<BYTE>> tokenUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return error::failure("OpenProcessToken: " + windowsErrorText(GetLastError()));
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size > 0 ? size : 1);
    BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    DWORD code = GetLastError();
    CloseHandle(token);
    if (!got) return error::failure("GetTokenInformation(TokenUser): " + windowsErrorText(code));
    return sidBytes(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

bool ownAccounts::has(PSID sid) const {
    for (const std::vector<BYTE>& own : sids) {
        if (EqualSid(const_cast<BYTE*>(own.data()), sid)) return true;
    }
    return false;
}

result<std::vector<BYTE>> serviceSid(const std::wstring& serviceName) {
    // The name in capitals, as the system makes the SID whatever the case
    // the service was registered or started with.
    int length = static_cast<int>(serviceName.size());
    const wchar_t* name = serviceName.c_str();
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name, length, nullptr, 0, nullptr, nullptr, 0);
    std::wstring upper(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name, length, upper.data(), n, nullptr, nullptr, 0);
    }
    result<std::vector<BYTE>> digest =
        sha1(std::span<const BYTE>(reinterpret_cast<const BYTE*>(upper.data()), upper.size() * sizeof(wchar_t)));
    if (!digest.ok()) return digest.err;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    std::vector<BYTE> sid(GetSidLengthRequired(6));
    InitializeSid(sid.data(), &nt, 6);
    *GetSidSubAuthority(sid.data(), 0) = SECURITY_SERVICE_ID_BASE_RID;
    for (DWORD i = 0; i < 5; i++) {
        const BYTE* d = digest.value.data() + 4 * i;
        *GetSidSubAuthority(sid.data(), i + 1) = static_cast<DWORD>(d[0]) | static_cast<DWORD>(d[1]) << 8 |
                                                 static_cast<DWORD>(d[2]) << 16 | static_cast<DWORD>(d[3]) << 24;
    }
    return sid;
}

ownAccounts accountsOf(const std::wstring& serviceName) {
    ownAccounts own;
    result<std::vector<BYTE>> user = tokenUser();
    if (user.ok()) own.sids.push_back(std::move(user.value));
    if (serviceName.empty()) return own;
    result<std::vector<BYTE>> service = serviceSid(serviceName);
    if (service.ok() && !own.has(service.value.data())) own.sids.push_back(std::move(service.value));
    return own;
}

void makeLogFolder(const std::wstring& dir, const ownAccounts& own) {
    // SYSTEM's and Administrators', and the service's own to read and
    // append to: under the rights it would inherit from ProgramData every
    // user could read it and add files to it. No owner is named: a service
    // that is not LocalSystem may not give the folder to Administrators,
    // and the default owner is the service's account (or Administrators).
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    for (const std::vector<BYTE>& sid : own.sids) {
        PSID p = const_cast<BYTE*>(sid.data());
        std::wstring text = sidText(p);
        // Read, write and append, list, make files: FILE_GENERIC_READ,
        // FILE_GENERIC_WRITE and FILE_GENERIC_EXECUTE (icacls' "RX,W").
        if (!isSystemOrAdministrators(p) && !text.empty()) sddl += L"(A;OICI;0x1201bf;;;" + text + L")";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    CreateDirectoryW(dir.c_str(), descriptor ? &attributes : nullptr);
    if (descriptor) LocalFree(descriptor);
}

std::string whyOthersMayChange(PSID owner, const ACL* dacl, const ownAccounts& own) {
    if (!owner || !isTrusted(owner, own)) {
        return "is owned by " + (owner ? accountName(owner) : std::string("nobody")) +
               ", not by SYSTEM, Administrators or the service's own account";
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
        if ((allowed->Mask & ~readOnly) == 0 || isTrusted(sid, own)) continue;
        if (IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;  // stands for no one on the folder itself
        return "may be changed by " + accountName(sid);
    }
    return "";
}

error checkLogFolder(const std::wstring& dir, const ownAccounts& own) {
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
        why = whyOthersMayChange(owner, dacl, own);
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

void serviceEnding(int exitStatus) {
    {
        std::lock_guard<std::mutex> lock(statusMu);
        if (!statusHandle) return;
        ending = true;
    }
    report(SERVICE_STOPPED, exitStatus);
    // The stop control that began this is answered once its handler has
    // returned, by the dispatcher: ended before that, the process would
    // leave the manager without the answer, and "sc stop" would fail. The
    // dispatcher returns once the service is stopped and everything is
    // answered; the process ends then, or after a while all the same.
    WaitForSingleObject(dispatcherReturned, 3000);
}

int runProgram(int argc, char** argv, int (*main)(int, char**)) {
    programMain = main;
    programArgc = argc;
    programArgv = argv;
    wchar_t anyName[] = L"";  // ignored for a service of its own process
    SERVICE_TABLE_ENTRYW services[] = {{anyName, serviceMain}, {nullptr, nullptr}};
    dispatcherReturned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (startedByServiceManager() && StartServiceCtrlDispatcherW(services)) {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(statusMu);
            stopping = ending;
        }
        if (!stopping) return 0;
        // serviceEnding ends the process, with the service's status.
        SetEvent(dispatcherReturned);
        waitForever();
    }
    // Started from a console, or by anything but the service manager
    // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
    return main(argc, argv);
}

}  // namespace quorvane
