// The text of an errno value for a log line, the same whichever C library
// the binary is built with: glibc's words for the socket errors that musl
// (the MIPS router binaries) words otherwise ("Address in use"), and strerror's
// text for every other code. windows/ maps Winsock's codes to the same words.
#pragma once

namespace quorvane {

const char* errorText(int code);

}  // namespace quorvane
