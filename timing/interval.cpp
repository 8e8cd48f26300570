// SPDX-License-Identifier: ISC
#include "timing.h"

namespace {

constexpr int32_t usecs_per_sec = 1000000;

int plain_sleep(uint32_t usecs, void * /*context*/)
{
	return sleep_usecs(usecs);
}

} // namespace

void sleep_interval(int32_t usecs)
{
	sleep_interval_with(usecs, plain_sleep, nullptr);
}

void sleep_interval_with(int32_t usecs, interval_sleep sleep, void *context)
{
	int32_t remaining = usecs;
	struct timeval reference {};
	struct timeval now {};

	clock_read(&reference);
	while (sleep(static_cast<uint32_t>(remaining), context) != 0) {
		// A cut-short sleep says nothing of how long it lasted, so the
		// clock decides what is left.
		clock_read(&now);
		int64_t secs = static_cast<int64_t>(now.tv_sec) - reference.tv_sec;
		auto frac = static_cast<int32_t>(now.tv_usec - reference.tv_usec);
		if (now.tv_usec < reference.tv_usec) {
			secs -= 1;
			frac += usecs_per_sec;
		}
		// A clock stepped back counts as no time passed: the remainder
		// never grows, and the products below stay within 32 bits.
		if (secs < 0) {
			secs = 0;
			frac = 0;
		}
		if (secs > remaining / usecs_per_sec)
			return;
		remaining -= static_cast<int32_t>(secs) * usecs_per_sec;
		if (remaining < frac)
			return;
		remaining -= frac;
		clock_read(&reference);
	}
}
