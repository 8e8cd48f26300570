// SPDX-License-Identifier: ISC
// The two primitives that touch the system, kept apart so that tests can
// link scripted ones in their place.
#include "timing.h"

#include <unistd.h>

int clock_read(struct timeval *now)
{
	return gettimeofday(now, nullptr);
}

int sleep_usecs(uint32_t usecs)
{
	return usleep(usecs);
}
