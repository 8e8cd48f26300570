// SPDX-License-Identifier: ISC
// STOP: the stop-and-continue cycle, which every program meets, with or
// without a handler. The signalling child stops the command, waits until
// every one of its threads has stopped, and continues it; brivet-run -s
// undoes a stop that the child, ending, left in place.
#ifndef BRIVET_STOP_H
#define BRIVET_STOP_H

#include "runner.h"
#include "timing.h"

#include <sys/types.h>

// How long a stop may take to take hold: a thread in an uninterruptible
// call does not stop until the call ends. Past it the stop is continued
// and counted as overrun.
constexpr int64_t stop_bound_usecs = 50000;

// A page shared by brivet-run -s and its signalling child, mapped before
// the fork; the command's exec drops it. nullptr with errno when none can
// be mapped.
struct stop_guard *stop_guard_create();

// brivet-run -s while the command runs: returns once the command has
// ended, without reaping it. If the signalling child ends first (its end
// of verdict_fd closes), a stop it made and had not undone is undone here.
void stop_guard_watch(pid_t command, int verdict_fd, struct stop_guard *guard);

// One process that the cycle stops and continues, with its /proc/PID/task
// directory open. send sends it a signal as the signalling child sends any
// (through the pidfd that pins it): 0, or -1 with errno, ESRCH once it is
// gone. -a would make one for each process of the tree.
struct stop_target {
	pid_t pid;
	int task_fd;
	int (*send)(void *context, int signal);
	void *context;
};

// The cycle until *ended is set (by sleep, which sleep_interval_with
// takes with context) or the target is gone: one interval, counted from
// the last continue, then one stop and its continue. Fills v's sent (the
// completed cycles), failed, first_error, name and stop. Returns 1 when a
// send found the process gone, else 0. No heap: it runs in the child.
int stop_cycles(uint32_t usecs, const struct stop_target *target, struct stop_guard *guard,
		interval_sleep sleep, void *context, const int *ended, struct verdict *v);

#endif
