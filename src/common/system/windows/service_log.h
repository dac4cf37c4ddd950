// The service's log: %ProgramData%\quorvane\<service name>.log. Every user
// may make folders in ProgramData, so one made before the service ran could
// let any user choose, through a link, the file SYSTEM appends to: the
// folder is used only when it is owned by SYSTEM or Administrators and
// nobody else may change it, and the log file only when it is a plain file.
#pragma once

#include <windows.h>

#include <string>

#include "common/result.h"

namespace quorvane {

// Makes dir, SYSTEM's and Administrators' alone, unless it exists.
void makeLogFolder(const std::wstring& dir);

// Why a folder of this owner and access list may not hold the log, as the
// end of a sentence ("may be changed by BUILTIN\Users"); empty if it may.
std::string whyOthersMayChange(PSID owner, const ACL* dacl);

// Why dir, as found, may not hold the log (a link, not a folder, owned by
// another account, or changeable by another account, named); none if it may.
error checkLogFolder(const std::wstring& dir);

// The log file, opened for appending, made if missing; never through a
// link, nor a file with other names (hard links). The handle is the
// caller's to close.
result<HANDLE> openLogFile(const std::wstring& path);

}  // namespace quorvane
