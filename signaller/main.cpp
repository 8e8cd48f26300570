// SPDX-License-Identifier: ISC
// brivet: sends a signal to its parent once per interval, for ever.
#include "signaller.h"
#include "timing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Three ints in full and the fixed text come to 61 characters.
constexpr size_t report_size = 80;

constexpr char usage_text[] = "usage: brivet usecs signal\n"
			      "usecs -- microseconds between signals\n"
			      "         (range 10 to 1000000)\n"
			      "signal -- integer value of signal to send\n"
			      "\n"
			      "WARNING: this program kill()s its parent!\n";

[[noreturn]] void usage_exit()
{
	(void)!write(STDERR_FILENO, usage_text, sizeof usage_text - 1);
	exit(-1);
}

// One write per line, so it never interleaves with the parent's output.
void report_failure(pid_t pid, int signal, int error)
{
	char line[report_size];
	const int n =
	    snprintf(line, sizeof line, "Failed to kill(%i,%i) (error %i).\n", pid, signal, error);
	if (n > 0)
		(void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
}

} // namespace

int main(int argc, char **argv)
{
	errno = 0;
	if (argc != 3)
		usage_exit();
	const uint32_t usecs = convert_number(argv[1]);
	if (errno != 0 || !usecs_accepted(usecs))
		usage_exit();
	const auto signal = static_cast<int32_t>(convert_number(argv[2]));
	if (errno != 0)
		usage_exit();

	// The default 50 us of timer slack would be added to every sleep.
	prctl(PR_SET_TIMERSLACK, 1UL);

	struct parent parent = parent_pin();
	for (;;) {
		sleep_interval(static_cast<int32_t>(usecs));
		if (parent_signal(&parent, signal) != 0)
			report_failure(parent.pid, signal, errno);
	}
}
