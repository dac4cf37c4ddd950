// The service's log folder and file (common/windows/service_log.h): a folder
// is used only when SYSTEM, Administrators and the service's own account
// alone may change it, the file only as a plain file of one name. The
// service manager itself, and the Event Log line a refusal writes, wine
// cannot show here (tests/windows/service runs the exe as a service); nor
// can it make a folder owned by another account without that account's
// privileges.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/system/windows/accounts.h"
#include "common/system/windows/service_log.h"
#include "common/system/windows/text.h"

namespace quorvane {
namespace {

class ServiceLog : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        root_ = std::wstring(temp) + L"quorvane-log-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr)) << GetLastError();
    }
    void TearDown() override { removeTree(root_); }
    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring path = dir + L"\\" + name;
                bool link = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
                    removeTree(path);
                } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    RemoveDirectoryW(path.c_str());
                } else {
                    DeleteFileW(path.c_str());
                }
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }
    std::wstring root_;
};

std::vector<BYTE> sidOf(const wchar_t* text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) return {};
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    std::vector<BYTE> out(bytes, bytes + GetLengthSid(sid));
    LocalFree(sid);
    return out;
}

// A service that runs as Local Service with a service SID of its own
// (S-1-5-80-1-2-3-4-5 stands for NT SERVICE\<its name>).
ownAccounts aLocalService() { return {{sidOf(L"S-1-5-19"), sidOf(L"S-1-5-80-1-2-3-4-5")}}; }

// The rights are judged on descriptors made here: wine gives every file
// the owner of the process, whatever the descriptor asks for.
TEST(ServiceLogRights, OnlySystemAdministratorsAndTheServicesOwnAccountMayChangeTheFolder) {
    const std::string notOwned = ", not by SYSTEM, Administrators or the service's own account";
    const struct {
        const char* name;
        const wchar_t* sddl;
        std::string why;  // empty: the folder may hold the log
    } cases[] = {
        {"as a LocalSystem service makes it", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"as the guide's icacls leave it", L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"owned by SYSTEM", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"owned by the service's account", L"O:LSD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"owned by the service's SID (a virtual account)", L"O:S-1-5-80-1-2-3-4-5D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        {"as the service makes it",
         L"O:S-1-5-80-1-2-3-4-5D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1201bf;;;S-1-5-80-1-2-3-4-5)", ""},
        {"the service's account may change it", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)", ""},
        {"users may read and list", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", ""},
        {"users' rights only for what is inherited", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;BU)", ""},
        {"creator owner", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;CO)", ""},
        {"owned by a user", L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "is owned by S-1-5-21-1-2-3-1001" + notOwned},
        {"owned by another service", L"O:S-1-5-80-9-9-9-9-9D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "is owned by S-1-5-80-9-9-9-9-9" + notOwned},
        {"everyone may change it", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", "may be changed by Everyone"},
        {"another service may change it",
         L"O:S-1-5-80-1-2-3-4-5D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1201bf;;;S-1-5-80-9-9-9-9-9)",
         "may be changed by S-1-5-80-9-9-9-9-9"},
        {"users may add files (ProgramData's inherited rights)",
         L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)", "may be changed by BUILTIN\\Users"},
        {"users may change the rights", L"O:S-1-5-80-1-2-3-4-5D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;WD;;;BU)",
         "may be changed by BUILTIN\\Users"},
    };
    const ownAccounts own = aLocalService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr))
            << GetLastError();
        PSID owner = nullptr;
        BOOL defaulted = FALSE, present = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        EXPECT_EQ(whyOthersMayChange(owner, present ? dacl : nullptr, own), c.why);
        // The same owner with no access list at all (a null DACL: every
        // right for everyone), which wine's SDDL parser does not make.
        if (c.why.empty()) {
            EXPECT_EQ(whyOthersMayChange(owner, nullptr, own), "may be changed by everyone (it has no access list)");
        }
        LocalFree(sd);
    }
}

// The service's own accounts are its own: a folder that one service may
// use, a service of another name and account (or LocalSystem) refuses.
TEST(ServiceLogRights, AnotherServicesAccountIsAnyoneElse) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:S-1-5-80-1-2-3-4-5D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1201bf;;;S-1-5-80-1-2-3-4-5)",
        SDDL_REVISION_1, &sd, nullptr));
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    EXPECT_EQ(whyOthersMayChange(owner, dacl, aLocalService()), "");
    const ownAccounts others[] = {{{sidOf(L"S-1-5-18")}}, {{sidOf(L"S-1-5-80-9-9-9-9-9")}}};
    for (const ownAccounts& other : others) {
        EXPECT_EQ(whyOthersMayChange(owner, dacl, other),
                  "is owned by S-1-5-80-1-2-3-4-5, not by SYSTEM, Administrators or the service's own account");
    }
    LocalFree(sd);
}

std::wstring textOf(const std::vector<BYTE>& sid) { return sid.empty() ? L"" : sidText(const_cast<BYTE*>(sid.data())); }

// NT SERVICE\<name>: S-1-5-80- and the SHA-1 of the name in capitals, so
// the name's case does not matter. TrustedInstaller's is documented.
TEST(ServiceLogRights, TheServiceSidIsMadeFromTheName) {
    for (const wchar_t* name : {L"TrustedInstaller", L"TRUSTEDINSTALLER", L"trustedinstaller"}) {
        result<std::vector<BYTE>> sid = serviceSid(name);
        ASSERT_TRUE(sid.ok()) << sid.err.message();
        EXPECT_EQ(textOf(sid.value), L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    }
    result<std::vector<BYTE>> guides = serviceSid(L"quorvane-vpn");
    ASSERT_TRUE(guides.ok()) << guides.err.message();
    EXPECT_EQ(textOf(guides.value), L"S-1-5-80-163923442-253462210-3337024371-1543279967-2515003319");
}

// What the service takes for its own: the process's account (under wine
// the Unix user) and the service's SID, and no more.
TEST(ServiceLogRights, TheOwnAccountsAreTheProcesssUserAndTheServiceSid) {
    result<std::vector<BYTE>> user = tokenUser();
    ASSERT_TRUE(user.ok()) << user.err.message();
    result<std::vector<BYTE>> service = serviceSid(L"quorvane-test");
    ASSERT_TRUE(service.ok()) << service.err.message();
    ownAccounts own = accountsOf(L"quorvane-test");
    ASSERT_EQ(own.sids.size(), 2u);
    EXPECT_EQ(own.sids[0], user.value);
    EXPECT_EQ(own.sids[1], service.value);
    EXPECT_EQ(accountsOf(L"").sids, std::vector<std::vector<BYTE>>{user.value});
    EXPECT_FALSE(own.has(sidOf(L"S-1-5-18").data()));
    EXPECT_FALSE(own.has(sidOf(L"S-1-5-80-9-9-9-9-9").data()));
}

// What wine shows of a real folder: its owner, the process's account
// (which is neither SYSTEM nor Administrators), which the service now takes
// for its own; a file in the folder's place.
TEST_F(ServiceLog, AFolderAsFoundIsJudgedByItsOwnerAndKind) {
    const ownAccounts own = accountsOf(L"quorvane-test");
    std::wstring dir = root_ + L"\\made";
    makeLogFolder(dir, own);
    EXPECT_EQ(checkLogFolder(dir, own).message(), "");
    // The same folder for a LocalSystem service, whose own account is
    // SYSTEM: refused, unless the process made it as an administrator.
    std::string why = checkLogFolder(dir, ownAccounts{{sidOf(L"S-1-5-18")}}).message();
    if (!why.empty()) {
        EXPECT_EQ(why.rfind("the folder " + utf8FromWide(dir) + " is owned by ", 0), 0u) << why;
        EXPECT_NE(why.find(", not by SYSTEM, Administrators or the service's own account"), std::string::npos) << why;
    }
    std::wstring file = root_ + L"\\file";
    HANDLE f = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    EXPECT_EQ(checkLogFolder(file, own).message(), "the folder " + utf8FromWide(file) + " is not a folder");
    std::string missing = utf8FromWide(root_ + L"\\missing");
    EXPECT_EQ(checkLogFolder(root_ + L"\\missing", own).message().rfind(missing + ": ", 0), 0u);
}

TEST_F(ServiceLog, TheLogFileIsMadeAndAppendedTo) {
    std::wstring path = root_ + L"\\\x043a\x043b\x044e\x0447.log";
    for (const char* line : {"first\n", "second\n"}) {
        result<HANDLE> file = openLogFile(path);
        ASSERT_TRUE(file.ok()) << file.err.message();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file.value, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr));
        CloseHandle(file.value);
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 13u);
}

TEST_F(ServiceLog, ALogFileWithAnotherNameIsRefused) {
    std::wstring elsewhere = root_ + L"\\elsewhere.txt";
    HANDLE f = CreateFileW(elsewhere.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    std::wstring hard = root_ + L"\\hard.log";
    ASSERT_TRUE(CreateHardLinkW(hard.c_str(), elsewhere.c_str(), nullptr)) << GetLastError();
    result<HANDLE> opened = openLogFile(hard);
    if (opened.ok()) CloseHandle(opened.value);
    EXPECT_EQ(opened.err.message(), utf8FromWide(hard) + " has other names (hard links)");
}

TEST_F(ServiceLog, ALinkIsNeitherFollowedNorUsed) {
    std::wstring target = root_ + L"\\target.txt";
    HANDLE f = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    std::wstring fileLink = root_ + L"\\link.log";
    if (!CreateSymbolicLinkW(fileLink.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "this system makes no symbolic link here (error " << GetLastError() << ")";
    }
    DWORD attributes = GetFileAttributesW(fileLink.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        GTEST_SKIP() << "a symbolic link here is not reported as one (wine makes a Unix link, which it shows as the "
                        "file it leads to)";
    }
    result<HANDLE> opened = openLogFile(fileLink);
    if (opened.ok()) CloseHandle(opened.value);
    EXPECT_EQ(opened.err.message(), utf8FromWide(fileLink) + " is a link");
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 0u);

    const ownAccounts own = accountsOf(L"quorvane-test");
    std::wstring real = root_ + L"\\real";
    makeLogFolder(real, own);
    std::wstring folderLink = root_ + L"\\folder-link";
    ASSERT_TRUE(CreateSymbolicLinkW(folderLink.c_str(), real.c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << GetLastError();
    EXPECT_EQ(checkLogFolder(folderLink, own).message(), "the folder " + utf8FromWide(folderLink) + " is a link");
}

}  // namespace
}  // namespace quorvane
