// SPDX-License-Identifier: ISC
// brivet-run -a: what following a tree costs. For a command of 1, 16 and
// 200 processes (this program, --tree N, each process catching SIGURG and
// sleeping), at 100 us and 1 ms, the signalling child's CPU per second of
// the run, from its rusage (this program is a subreaper, so the child,
// the helper's orphan, comes back here); and the rate each process of the
// 16-process tree got at 100 us against a one-process command, from -v.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t got = 0;

void on_signal(int /*signal*/)
{
	got = got + 1;
}

void sleep_seconds(double seconds)
{
	struct timespec end {};
	clock_gettime(CLOCK_MONOTONIC, &end);
	const auto whole = static_cast<time_t>(seconds);
	end.tv_sec += whole;
	end.tv_nsec += static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
	if (end.tv_nsec >= 1000000000L) {
		end.tv_sec++;
		end.tv_nsec -= 1000000000L;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
	}
}

// The command: n processes, each with a handler, for the given seconds.
int tree(int n, double seconds)
{
	struct sigaction action {};
	action.sa_handler = on_signal;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	sigaction(SIGURG, &action, nullptr);
	for (int i = 1; i < n; i++) {
		const pid_t pid = fork();
		if (pid == 0) {
			sleep_seconds(seconds);
			_exit(0);
		}
	}
	sleep_seconds(seconds);
	while (wait(nullptr) > 0) {
	}
	return 0;
}

struct result {
	double cpu_per_second = 0;
	std::vector<double> rates; // each process's, from -v
};

// One run of brivet-run -a -v on the tree; the child's CPU from its
// rusage once it is reaped here.
result run(const std::string &runner, const std::string &self, int n, long usecs, double seconds)
{
	int err[2];
	if (pipe(err) != 0)
		exit(1);
	const std::string interval = std::to_string(usecs);
	const std::string count = std::to_string(n);
	const std::string length = std::to_string(seconds);
	struct timespec start {};
	clock_gettime(CLOCK_MONOTONIC, &start);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(err[1], STDERR_FILENO);
		close(err[0]);
		close(err[1]);
		execl(runner.c_str(), "brivet-run", "-a", "-v", interval.c_str(), "URG",
		      self.c_str(), "--tree", count.c_str(), length.c_str(), nullptr);
		_exit(127);
	}
	close(err[1]);
	std::string text;
	char buf[4096];
	for (ssize_t got_bytes = 0; (got_bytes = read(err[0], buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<size_t>(got_bytes));
	close(err[0]);
	result r;
	double cpu = 0;
	// brivet-run, then the signalling child, which came here.
	for (;;) {
		int status = 0;
		struct rusage used {};
		const pid_t done = wait4(-1, &status, 0, &used);
		if (done < 0)
			break;
		if (done != pid)
			cpu += static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
			       static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) *
				   1e-6;
	}
	r.cpu_per_second = cpu / seconds;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		const size_t at = line.find(": sent ");
		const size_t open = line.find(" (", at == std::string::npos ? 0 : at);
		if (line.rfind("brivet-run:   ", 0) == 0 && at != std::string::npos &&
		    open != std::string::npos)
			r.rates.push_back(std::atof(line.c_str() + open + 2));
	}
	return r;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 4 && strcmp(argv[1], "--tree") == 0)
		return tree(atoi(argv[2]), atof(argv[3]));
	double seconds = 2;
	int runs = 3;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--seconds") == 0)
			seconds = atof(argv[i + 1]);
		else if (strcmp(argv[i], "--runs") == 0)
			runs = std::max(1, atoi(argv[i + 1]));
	}
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	self[n > 0 ? n : 0] = '\0';
	prctl(PR_SET_CHILD_SUBREAPER, 1UL);
	printf("brivet-run -a: the signalling child's CPU per second of the run, median of %d "
	       "runs of %.1f s\n",
	       runs, seconds);
	printf("processes  interval   cpu/s   per-process rate (median, of the -v lines)\n");
	double alone = 0;
	double sixteen = 0;
	for (const int count : {1, 16, 200}) {
		for (const long usecs : {100L, 1000L}) {
			std::vector<double> cpus;
			std::vector<double> rates;
			for (int k = 0; k < runs; k++) {
				const result r = run(RUNNER_PATH, self, count, usecs, seconds);
				cpus.push_back(r.cpu_per_second);
				rates.push_back(median(r.rates));
			}
			const double rate = median(rates);
			if (usecs == 100 && count == 1)
				alone = rate;
			if (usecs == 100 && count == 16)
				sixteen = rate;
			printf("%9d  %5ld us  %5.1f%%   %s\n", count, usecs, median(cpus) * 100,
			       count > 16
				   ? "(grouped: no rate per process)"
				   : (std::to_string(static_cast<long>(rate)) + "/s").c_str());
			fflush(stdout);
		}
	}
	printf("At 100 us, each process of the 16 got %.0f/s, against %.0f/s for a command "
	       "alone (%.2f of it)\n",
	       sixteen, alone, alone > 0 ? sixteen / alone : 0);
	return 0;
}
