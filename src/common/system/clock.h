// Monotonic time, injectable so that tests move time without sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace quorvane {

using monoClock = std::chrono::steady_clock;
using monoTime = monoClock::time_point;

// Where a component reads the current time; the default is the system's
// monotonic clock, which setting the wall clock does not move.
using nowFunc = std::function<monoTime()>;

inline monoTime monoNow() { return monoClock::now(); }

}  // namespace quorvane
