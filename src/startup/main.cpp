#include <new>

#include "common/text/log.h"
#include "common/system/system.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    // For every thread, from the first allocation on: running out of memory
    // ends the relay with one line and status 1, which a supervisor restarts.
    std::set_new_handler(quorvane::outOfMemory);
    return quorvane::runProgram(argc, argv, quorvane::runMain);
}
