// SPDX-License-Identifier: ISC
// A sleep that signals can make endless, and its sound form.
//
//   nanosleep_remainder [-a] [-s slack-usecs] [milliseconds]
//
// It catches SIGURG with a handler of its own, without SA_RESTART, so that
// each signal cuts its sleep short, and sleeps once (default 20 ms). By
// default it restarts nanosleep with the remainder the kernel hands back,
// as many programs do; that remainder includes the timer slack, at least
// 50 us here (-s: exactly another), so under signals more often than that
// the sleep never runs out. With -a it sleeps to an absolute deadline with clock_nanosleep,
// which signals only delay. Run it under brivet-hunt:
//
//   brivet-hunt -i 10,1000 -r 2 -t 1 URG nanosleep_remainder
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>

namespace {

// The usual default, made the least, so that the fault shows whatever
// started this program; a wider slack it inherited is kept.
constexpr unsigned long timer_slack_ns = 50000;

void on_signal(int /*signal*/)
{
}

void sleep_with_remainder(long ms)
{
	struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

void sleep_to_deadline(long ms)
{
	struct timespec until {};
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += ms / 1000;
	until.tv_nsec += (ms % 1000) * 1000000L;
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
	}
}

} // namespace

int main(int argc, char **argv)
{
	int absolute = 0;
	int at = 1;
	if (at < argc && strcmp(argv[at], "-a") == 0) {
		absolute = 1;
		at++;
	}
	unsigned long slack_ns = timer_slack_ns;
	const int inherited = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
	if (inherited > 0 && static_cast<unsigned long>(inherited) > slack_ns)
		slack_ns = static_cast<unsigned long>(inherited);
	if (at + 1 < argc && strcmp(argv[at], "-s") == 0) {
		slack_ns = strtoul(argv[at + 1], nullptr, 10) * 1000;
		at += 2;
	}
	long ms = 20;
	if (at < argc)
		ms = strtol(argv[at++], nullptr, 10);
	if (at != argc || ms < 0 || ms > 60000 || slack_ns == 0) {
		fprintf(stderr,
			"usage: nanosleep_remainder [-a] [-s slack-usecs] [milliseconds]\n");
		return 2;
	}
	if (prctl(PR_SET_TIMERSLACK, slack_ns, 0, 0, 0) != 0)
		perror("nanosleep_remainder: PR_SET_TIMERSLACK");

	struct sigaction action {};
	action.sa_handler = on_signal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGURG, &action, nullptr);

	if (absolute)
		sleep_to_deadline(ms);
	else
		sleep_with_remainder(ms);
	return 0;
}
