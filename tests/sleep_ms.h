// SPDX-License-Identifier: ISC
// A sleep of ms milliseconds to an absolute deadline, resumed when a signal
// cuts it short: under signals every few microseconds a sleep restarted
// with nanosleep's remainder never ends, as the remainder also counts the
// timer slack. Header only, so that the fixture commands, which link
// nothing of the tests, share it.
#ifndef BRIVET_TESTS_SLEEP_MS_H
#define BRIVET_TESTS_SLEEP_MS_H

#include <cerrno>
#include <ctime>

inline void sleep_ms(long ms)
{
	constexpr long ms_per_sec = 1000;
	constexpr long nsecs_per_ms = 1000000;
	constexpr long nsecs_per_sec = 1000000000;
	timespec until{};
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += ms / ms_per_sec;
	until.tv_nsec += (ms % ms_per_sec) * nsecs_per_ms;
	if (until.tv_nsec >= nsecs_per_sec) {
		until.tv_sec++;
		until.tv_nsec -= nsecs_per_sec;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
	}
}

#endif
