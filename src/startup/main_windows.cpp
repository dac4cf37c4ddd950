// The program's start on Windows. The system hands the command line over in
// UTF-16; wmain takes it so and the program gets it in UTF-8, as on Linux, so
// that any name the user can type reaches it unchanged. (An application
// manifest asking for the UTF-8 code page would do it only from Windows 10
// 1903 on, and only for the calls that read that code page.)
#include <new>
#include <string>
#include <vector>

#include "common/text/log.h"
#include "common/system/system.h"
#include "common/system/windows/text.h"
#include "startup/startup.h"

int wmain(int argc, wchar_t** wideArgv) {
    // For every thread, from the first allocation on: running out of memory
    // ends the relay with one line and status 1, which a supervisor restarts.
    std::set_new_handler(quorvane::outOfMemory);
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) args.push_back(quorvane::utf8FromWide(wideArgv[i]));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return quorvane::runProgram(argc, argv.data(), quorvane::runMain);
}
