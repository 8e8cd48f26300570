// SPDX-License-Identifier: ISC
// The least an unprivileged process can do per cycle: 1 ns of timer slack,
// then one relative clock_nanosleep and one kill, nothing else. A baseline
// for the benchmark.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	const long usecs = strtol(argv[1], nullptr, 10);
	const int signal = atoi(argv[2]);
	const pid_t parent = getppid();
	prctl(PR_SET_TIMERSLACK, 1UL);
	const struct timespec interval = {usecs / 1000000, usecs % 1000000 * 1000};
	for (;;) {
		clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
		kill(parent, signal);
	}
}
