// SPDX-License-Identifier: ISC
// Interval timing: a wall-clock reading, a microsecond sleep, and a wait
// of one whole interval that resumes cut-short sleeps.
#ifndef BRIVET_TIMING_H
#define BRIVET_TIMING_H

#include <cstdint>
#include <sys/time.h>

// Both pass the operating system's result through: 0 on success.
int clock_read(struct timeval *now);
int sleep_usecs(uint32_t usecs);

// Returns once one sleep has run its full length, or once the time measured
// across cut-short sleeps exceeds what was left of usecs.
void sleep_interval(int32_t usecs);

// The same rule around another sleep, which returns as sleep_usecs does:
// 0 ends the interval, anything else resumes it for what is left. A sleep
// that also waits for something else ends the interval early with 0.
using interval_sleep = int (*)(uint32_t usecs, void *context);
void sleep_interval_with(int32_t usecs, interval_sleep sleep, void *context);

#endif
