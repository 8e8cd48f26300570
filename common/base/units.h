// SPDX-License-Identifier: ISC
// Units of time, in the type the clocks are read in, and the statuses of a
// command's start: each defined once, for every program.
#ifndef BRIVET_UNITS_H
#define BRIVET_UNITS_H

#include <cstdint>

constexpr int64_t usecs_per_sec = 1000000;
constexpr int64_t usecs_per_msec = 1000;
constexpr int64_t nsecs_per_usec = 1000;
constexpr int64_t nsecs_per_msec = 1000000;
constexpr int64_t nsecs_per_sec = 1000000000;

// brivet-run's own failure, as env's: arguments refused, a command that
// could not be run under signals, or with -s a run that tested nothing.
constexpr int status_failed = 125;
// As env's and the shell's: the command was found and could not be run,
// or was not found.
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;

#endif
