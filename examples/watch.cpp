// SPDX-License-Identifier: ISC
// Shows what brivet does: starts it, receives a handful of its signals and
// prints when each arrived and how far apart they were.
//
// The signal stays blocked and is taken with sigtimedwait, so no handler
// runs and nothing is interrupted; si_pid tells brivet's signals from any
// other. The program exits 0 once it has received them all, none earlier
// than the interval allows: the k-th signal cannot come before k intervals
// have passed since start.
//
// Build: g++ -std=c++20 watch.cpp -o watch
// Run:   ./watch [usecs [usr1|rt|number [count]]]     (default 100000 usr1 10;
//        BRIVET names the program, else brivet is looked up on PATH)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef BRIVET_DEFAULT
#define BRIVET_DEFAULT "brivet"
#endif

namespace {

double seconds_since(const timespec &start)
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

int parse_signal(const char *text)
{
	if (strcmp(text, "usr1") == 0)
		return SIGUSR1;
	if (strcmp(text, "rt") == 0)
		return SIGRTMIN;
	return atoi(text);
}

void signal_name(int signal, char *name, size_t size)
{
	if (signal == SIGRTMIN)
		snprintf(name, size, "SIGRTMIN");
	else if (signal > SIGRTMIN && signal <= SIGRTMAX)
		snprintf(name, size, "SIGRTMIN+%d", signal - SIGRTMIN);
	else if (const char *abbrev = sigabbrev_np(signal))
		snprintf(name, size, "SIG%s", abbrev);
	else
		snprintf(name, size, "signal %d", signal);
}

} // namespace

int main(int argc, char **argv)
{
	const long usecs = argc > 1 ? atol(argv[1]) : 100000;
	const int signal = parse_signal(argc > 2 ? argv[2] : "usr1");
	const int count = argc > 3 ? atoi(argv[3]) : 10;
	const char *brivet = getenv("BRIVET");
	if (brivet == nullptr || *brivet == '\0')
		brivet = BRIVET_DEFAULT;
	if (usecs < 10 || usecs > 1000000 || signal <= 0 || signal >= NSIG || count <= 0) {
		fprintf(stderr, "usage: watch [usecs [usr1|rt|number [count]]]\n");
		return 2;
	}

	// Blocked before brivet starts, so not even its first signal is missed.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signal);
	sigprocmask(SIG_BLOCK, &set, nullptr);

	// brivet inherits the mask and the ignored signals: give it neither, so
	// that SIGTERM ends it.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none;
	sigemptyset(&none);
	posix_spawnattr_setsigmask(&attr, &none);
	sigset_t term;
	sigemptyset(&term);
	sigaddset(&term, SIGTERM);
	posix_spawnattr_setsigdefault(&attr, &term);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	char usecs_text[16];
	char signal_text[16];
	snprintf(usecs_text, sizeof usecs_text, "%ld", usecs);
	snprintf(signal_text, sizeof signal_text, "%d", signal);
	char *spawn_argv[] = {const_cast<char *>(brivet), usecs_text, signal_text, nullptr};

	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid_t pid = 0;
	const int error = posix_spawnp(&pid, brivet, nullptr, &attr, spawn_argv, environ);
	posix_spawnattr_destroy(&attr);
	if (error != 0) {
		fprintf(stderr, "watch: cannot start %s: %s\n", brivet, strerror(error));
		return 2;
	}

	char name[32];
	signal_name(signal, name, sizeof name);
	const double interval = static_cast<double>(usecs) / 1e6;
	printf("watch: started %s %s %s (pid %d): %s every %.3f ms\n", brivet, usecs_text,
	       signal_text, pid, name, interval * 1e3);

	// Generous: a busy machine may delay a signal, but not by a second.
	const double wait_for = 1.0 + 3 * interval;
	const timespec timeout = {
	    static_cast<time_t>(wait_for),
	    static_cast<long>((wait_for - static_cast<double>(static_cast<time_t>(wait_for))) *
			      1e9)};
	int received = 0;
	int early = 0;
	double first = 0;
	double last = 0;
	double min_gap = 1e9;
	double max_gap = 0;
	while (received < count) {
		siginfo_t info{};
		if (sigtimedwait(&set, &info, &timeout) < 0) {
			if (errno == EINTR)
				continue;
			printf("watch: no signal within %.3f s\n", wait_for);
			break;
		}
		const double at = seconds_since(start);
		if (info.si_pid != pid) {
			printf("watch: %s from pid %d, not brivet: skipped\n", name, info.si_pid);
			continue;
		}
		received++;
		const double gap = at - last;
		last = at;
		if (received == 1) {
			first = at;
		} else {
			min_gap = gap < min_gap ? gap : min_gap;
			max_gap = gap > max_gap ? gap : max_gap;
		}
		// Receipt can only lag the send, and each send follows a full
		// interval after the one before.
		const bool too_soon = at < received * interval;
		early += too_soon;
		printf("  %2d  %s from pid %d  at %9.3f ms  %s %9.3f ms%s\n", received, name,
		       info.si_pid, at * 1e3, received == 1 ? "after start" : "spacing    ",
		       gap * 1e3, too_soon ? "  EARLY" : "");
	}

	kill(pid, SIGTERM);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}

	if (received == 0) {
		printf("watch: FAIL: no signal from brivet\n");
		return 1;
	}
	printf("watch: %d of %d signals in %.3f s, the first after %.3f ms", received, count, last,
	       first * 1e3);
	if (received > 1)
		printf(", spacing mean %.3f ms, min %.3f, max %.3f",
		       (last - first) / (received - 1) * 1e3, min_gap * 1e3, max_gap * 1e3);
	printf(" (asked %.3f); brivet ended by %s\n", interval * 1e3,
	       WIFSIGNALED(status) ? sigabbrev_np(WTERMSIG(status)) : "exit");
	if (received < count || early > 0) {
		printf("watch: FAIL: %s\n", early > 0 ? "signals came early" : "signals missing");
		return 1;
	}
	return 0;
}
