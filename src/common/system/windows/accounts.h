// The account this process runs as, for the rights of what it makes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace quorvane {

// The user of this process's token, as the bytes of its SID.
result<std::vector<BYTE>> tokenUser();

// A SID's text form, S-1-5-..., as SDDL takes it; empty if the system gives
// none.
std::wstring sidText(PSID sid);

}  // namespace quorvane
