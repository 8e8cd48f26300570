// SPDX-License-Identifier: ISC
// Runs a command with a wider timer slack, which it inherits across exec:
// the remainder example's test runs brivet-hunt under it, so that the
// remainder loop hangs even where a busy machine cannot signal every 50 us
// or run it as soon as it is signalled.
//
//   with_slack usecs command [argument ...]
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	char *end = nullptr;
	const unsigned long usecs = argc > 2 ? strtoul(argv[1], &end, 10) : 0;
	if (argc < 3 || *end != '\0' || usecs == 0 || usecs > 1000000) {
		(void)fprintf(stderr, "usage: with_slack usecs command [argument ...]\n");
		return 2;
	}
	if (prctl(PR_SET_TIMERSLACK, usecs * 1000, 0, 0, 0) != 0) {
		perror("with_slack: PR_SET_TIMERSLACK");
		return 126;
	}
	execvp(argv[2], argv + 2);
	perror(argv[2]);
	return 127;
}
