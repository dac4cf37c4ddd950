#include "common/system/system.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/system/windows/errors.h"
#include "common/system/windows/stopping.h"
#include "common/system/windows/text.h"

namespace quorvane {

namespace {

// The Winsock errors a relay can meet, in the words Linux uses for them
// (strerror), so that a log line reads the same on both systems.
struct errorWords {
    unsigned long code;
    const char* text;
};
constexpr errorWords socketErrors[] = {
    {WSAEACCES, "Permission denied"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
};

}  // namespace

std::wstring wideFromUTF8(std::string_view text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string windowsErrorText(unsigned long code) {
    for (const errorWords& e : socketErrors) {
        if (e.code == code) return e.text;
    }
    // The wide text, in UTF-8 like every other line, whatever the code page.
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text) {
        if (text) LocalFree(text);
        return "error " + std::to_string(code);
    }
    std::string out = utf8FromWide(std::wstring_view(text, n));
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

error systemError(const char* call, int code) {
    return error::failure(std::string(call) + ": " + windowsErrorText(static_cast<unsigned long>(code)));
}

// A console shows text in UTF-16; anything else (a pipe, a file, the
// service's log) gets the bytes as they are.
void writeStandardError(std::string_view text) {
    HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        std::wstring wide = wideFromUTF8(text);
        if (!wide.empty()) {
            DWORD written = 0;
            WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
            return;
        }
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

struct tm localTimeOf(time_t t) {
    struct tm local {};
    localtime_s(&local, &t);
    return local;
}

// By the path's UTF-16 form: the narrow calls would read it in the ANSI code
// page, where most names outside it cannot be written.
result<std::string> readFileBytes(const std::string& path) {
    std::wstring widePath = wideFromUTF8(path);
    int fd = _wopen(widePath.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        int code = errno;
        // Windows refuses to open a directory as a file (EACCES); Linux opens
        // it and then fails to read it, in these words.
        DWORD attributes = GetFileAttributesW(widePath.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return error::failure("Is a directory");
        }
        return error::failure(strerror(code));
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        int n = _read(fd, chunk, sizeof chunk);
        if (n < 0) {
            int code = errno;
            _close(fd);
            return error::failure(strerror(code));
        }
        if (n == 0) break;
        content.append(chunk, static_cast<size_t>(n));
    }
    _close(fd);
    return content;
}

std::string environmentValue(const std::string& name) {
    std::wstring wideName = wideFromUTF8(name);
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return "";  // unset or empty
        if (n < value.size()) return utf8FromWide(std::wstring_view(value.data(), n));
        value.resize(n);  // n counts the final null: room for it next time
    }
}

error systemRandom(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - filled, 1u << 30));
        NTSTATUS rc = BCryptGenRandom(nullptr, out.data() + filled, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (rc != 0) return error::failure("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(rc)));
        filled += n;
    }
    return {};
}

uint8_t* allocatePages(size_t size) {
    return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void freePages(uint8_t* pages, size_t) {
    if (pages) VirtualFree(pages, 0, MEM_RELEASE);
}

// Windows has no per-process limit on sockets to raise.
void raiseOpenFileLimit(size_t) {}

void startNetworking() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)started;
}

void exitNow(int status) {
    serviceEnding(status);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) Sleep(INFINITE);
}

void waitForever() {
    for (;;) Sleep(INFINITE);
}

}  // namespace quorvane
