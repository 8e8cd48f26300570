// SPDX-License-Identifier: ISC
// The loop a user would write in a few lines: usleep, then kill the
// parent, with the default timer slack. A baseline for the benchmark.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	const auto usecs = static_cast<useconds_t>(strtoul(argv[1], nullptr, 10));
	const int signal = atoi(argv[2]);
	const pid_t parent = getppid();
	for (;;) {
		usleep(usecs);
		kill(parent, signal);
	}
}
