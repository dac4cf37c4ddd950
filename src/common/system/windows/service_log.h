// The service's log: %ProgramData%\quorvane\<service name>.log. Every user
// may make folders in ProgramData, so one made before the service ran could
// let any user choose, through a link, the file the service appends to: the
// folder is used only when it is owned by SYSTEM, Administrators or the
// service's own account and nobody else may change it, and the log file only
// when it is a plain file. The service's own account is trusted because the
// service runs as it anyway (a virtual account, NT SERVICE\<name>, or Local
// Service), not as the all-powerful LocalSystem.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace quorvane {

// The accounts the running service is, besides SYSTEM and Administrators,
// whom the log folder may belong to and who may change it.
struct ownAccounts {
    std::vector<std::vector<BYTE>> sids;

    bool has(PSID sid) const;
};

// The SID of the service of this name, NT SERVICE\<name> (S-1-5-80- and the
// SHA-1 of the name in capitals): the user of a service that runs as a
// virtual account, and a group of one with a service SID of its own.
result<std::vector<BYTE>> serviceSid(const std::wstring& serviceName);

// This process's account (its token's user) and, for a service, the service's
// SID; what cannot be found is left out.
ownAccounts accountsOf(const std::wstring& serviceName);

// Makes dir, unless it exists: SYSTEM's and Administrators' with every right,
// the service's own accounts' with reading and writing (not deleting nor
// changing the rights), nobody else's; owned by the process's default owner.
void makeLogFolder(const std::wstring& dir, const ownAccounts& own);

// Why a folder of this owner and access list may not hold the log, as the
// end of a sentence ("may be changed by BUILTIN\Users"); empty if it may.
std::string whyOthersMayChange(PSID owner, const ACL* dacl, const ownAccounts& own);

// Why dir, as found, may not hold the log (a link, not a folder, owned by
// another account, or changeable by another account, named); none if it may.
error checkLogFolder(const std::wstring& dir, const ownAccounts& own);

// The log file, opened for appending, made if missing; never through a
// link, nor a file with other names (hard links). The handle is the
// caller's to close.
result<HANDLE> openLogFile(const std::wstring& path);

}  // namespace quorvane
