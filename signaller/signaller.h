// SPDX-License-Identifier: ISC
// Parent signaller: the argument rule and the pinned parent.
#ifndef BRIVET_SIGNALLER_H
#define BRIVET_SIGNALLER_H

#include <cstdint>
#include <sys/types.h>

// Reads text as an unsigned decimal with the 32-bit outcome: white space
// and one sign skipped, trailing text ignored, a minus taken modulo 2^32.
// A magnitude above 2^32 - 1 sets errno to ERANGE; errno is otherwise left
// as it was.
uint32_t convert_number(const char *text);

// Non-zero when a converted interval lies within 10 to 1000000.
int usecs_accepted(uint32_t usecs);

// The process that started this one, as read once at start-up. pidfd is
// the handle that keeps naming it after its id is freed, or -1 where the
// kernel or a sandbox refuses one, or sends through it; reachable is 0
// once it is known to be gone or was never visible.
struct parent {
	pid_t pid;
	int pidfd;
	int reachable;
};

struct parent parent_pin();

// 0 when the signal was sent; otherwise non-zero with errno set.
int parent_signal(struct parent *parent, int signal);

#endif
