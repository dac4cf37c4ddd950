// How a stop reaches the thread that waits for one on Windows: the console's
// control events and the service manager's stop both end up here.
#pragma once

namespace quorvane {

// Wakes waitForTerminationSignal, which returns sig (SIGINT or SIGTERM).
// Safe from any thread, any number of times; the first one counts.
void requestStop(int sig);

// Whether the console's logoff event stops the process: yes for a console
// program, no for a service, which lives on while users log off.
void stopOnLogoff(bool stop);

}  // namespace quorvane

namespace quorvane {

// Tells the service manager, when it started the process, that the service
// stopped with status, and waits (at most 3 s) for the dispatcher to have
// answered the manager's last control; nothing for a console program.
// exitNow calls it.
void serviceEnding(int status);

}  // namespace quorvane
