// SPDX-License-Identifier: ISC
// The cost of STOP's stop-and-continue cycle: against a command asleep in
// epoll_wait and one that computes, at 100 us and 1 ms, how many cycles a
// second it gets, how long a stop takes to take hold, how long the command
// stays stopped, and the signalling child's CPU per cycle. The command is
// this program itself (--idle or --spin), run as brivet-run -s runs one.
// Usage: brivet_stop_bench [--runs N] [--seconds S]
#include "channel.h"
#include "request.h"
#include "spawning.h"
#include "verdict.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The commands: asleep in epoll_wait, retried on EINTR, or computing.
int idle(int64_t ms)
{
	const int epoll = epoll_create1(EPOLL_CLOEXEC);
	const int64_t end = now_ms() + ms;
	for (int64_t left = ms; left > 0; left = end - now_ms()) {
		epoll_event event{};
		(void)epoll_wait(epoll, &event, 1, static_cast<int>(left));
	}
	return 0;
}

int spin(int64_t ms)
{
	volatile uint64_t sum = 0;
	const int64_t end = now_ms() + ms;
	while (now_ms() < end)
		for (uint64_t i = 0; i < 10000; i++)
			sum = sum + i;
	return 0;
}

struct sample {
	double rate;    // cycles a second
	double hold;    // median time for a stop to take hold, us
	double window;  // mean time from SIGSTOP to SIGCONT, us
	double cpu;     // the child's CPU per cycle, us
	double overran; // stops past the bound
};

bool run_once(const char *self, const char *mode, uint32_t usecs, int64_t ms, sample *out)
{
	const std::string length = std::to_string(ms);
	char *const command[] = {const_cast<char *>(self), const_cast<char *>(mode),
				 const_cast<char *>(length.c_str()), nullptr};
	const struct run_choices choices = {.usecs = usecs,
					    .signal = SIGSTOP,
					    .command = command,
					    .nowait = 0,
					    .all = 0,
					    .verbose = 0,
					    .library = nullptr,
					    .proc_unusable = 0,
					    .guard = nullptr,
					    .trace = 0,
					    .only = nullptr};
	const struct run_request request = run_request_make(&choices);
	const struct spawn_streams streams = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 0};
	int verdict_fd = -1;
	int start_fd = -1;
	pid_t child = -1;
	const pid_t pid = spawn_signalled(&request, &streams, &verdict_fd, &start_fd, &child);
	if (pid < 0)
		return false;
	close(start_fd);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	struct verdict v {};
	const bool have = verdict_read(verdict_fd, child, &v, 2000) == 0;
	close(verdict_fd);
	if (!have || v.sent == 0)
		return false;
	const auto cycles = static_cast<double>(v.sent);
	out->rate = cycles * 1e6 / static_cast<double>(v.ran_usecs);
	out->hold = static_cast<double>(v.stop.median_usecs);
	out->window = static_cast<double>(v.stop.stopped_usecs) / cycles;
	out->cpu = static_cast<double>(v.stop.cpu_usecs) / cycles;
	out->overran = static_cast<double>(v.stop.overran);
	return true;
}

double median_of(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--idle") == 0)
		return idle(strtoll(argv[2], nullptr, 10));
	if (argc == 3 && strcmp(argv[1], "--spin") == 0)
		return spin(strtoll(argv[2], nullptr, 10));
	int runs = 5;
	double seconds = 1;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--runs") == 0)
			runs = atoi(argv[i + 1]);
		else if (strcmp(argv[i], "--seconds") == 0)
			seconds = atof(argv[i + 1]);
	}
	const auto ms = static_cast<int64_t>(seconds * 1000);
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0 || runs < 1 || ms < 1) {
		(void)fprintf(stderr, "usage: brivet_stop_bench [--runs N] [--seconds S]\n");
		return 2;
	}
	self[n] = '\0';
	(void)printf("STOP cycle, median of %d runs of %.1f s each\n", runs, seconds);
	(void)printf("interval  command   cycles/s  take hold  stopped  child CPU  overran\n");
	(void)printf("      us                             us   us/cycle   us/cycle\n");
	for (const uint32_t usecs : {100U, 1000U}) {
		for (const char *mode : {"--idle", "--spin"}) {
			std::vector<double> rate;
			std::vector<double> hold;
			std::vector<double> window;
			std::vector<double> cpu;
			std::vector<double> overran;
			for (int r = 0; r < runs; r++) {
				sample s{};
				if (!run_once(self, mode, usecs, ms, &s))
					continue;
				rate.push_back(s.rate);
				hold.push_back(s.hold);
				window.push_back(s.window);
				cpu.push_back(s.cpu);
				overran.push_back(s.overran);
			}
			(void)printf("%8u  %-7s %10.0f %10.0f %8.0f %10.1f %8.0f\n", usecs,
				     mode + 2, median_of(rate), median_of(hold), median_of(window),
				     median_of(cpu), median_of(overran));
		}
	}
	return 0;
}
