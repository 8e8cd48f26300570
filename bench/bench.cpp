// SPDX-License-Identifier: ISC
// Benchmark: acts as the parent of each signaller, receives its real-time
// signals with time stamps, and reports spacing, rate, CPU and memory
// side by side for brivet, the plain usleep loop, the floor and a shell loop.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The same program plays two parts. As the benchmark it blocks SIGRTMIN and becomes subreaper,
// then runs each signaller in turn through run_one, which starts the process, gathers arrival
// stamps and lets summarise_run turn them into one run_result. Results are kept under the pair of
// signaller index and interval, and summarise reduces the runs of a pair to the medians behind the
// table, the ratios and the CSV. Started with --receive, it is the command under brivet-run: a
// handler fills a preallocated array, and a file named by receive_file carries the stamps back to
// run_one.
struct options {
	int runs = 5;
	double seconds = 1.0;
	bool shell = true;
	std::string csv;
	std::string plot;
	std::string brivet = BRIVET_PATH;
	std::string plain = PLAIN_LOOP_PATH;
	std::string floor = FLOOR_LOOP_PATH;
	std::string runner = RUNNER_PATH;
	std::string self; // this program, which receives brivet-run's signals
	std::vector<long> intervals = {10, 100, 1000, 10000};
};

// The kind picks the command line and also the way of measuring: runner_kind and trace_kind are
// stamped by the receiving command, the others by run_one itself.
enum kind { brivet_kind, plain_kind, floor_kind, runner_kind, trace_kind, shell_kind };

struct signaller {
	std::string name;
	kind what;
	// Below this the shell forks and execs sleep many times over the
	// interval, so its row would only measure fork and exec.
	long min_interval;
};

// NAN stands for "not measured": a run with fewer than two signals keeps it in its timing and CPU
// fields, the medians skip it and fmt prints it as a dash.
struct run_result {
	long signals = 0;
	double median_us = NAN;
	double p99_us = NAN;
	double overshoot_us = NAN;
	double rate_hz = NAN;
	double cpu_us = NAN;       // per signal, start-up excluded
	double cpu_total_us = NAN; // per signal, whole life
	// Stays 0 for runs measured through the receiving command, where no peak is read.
	long maxrss_kb = 0;
	std::vector<double> spacings_us;
};

// The monotonic clock does not jump when the wall clock is set. on_received calls this from a
// signal handler, so it must stay limited to async-signal-safe calls such as clock_gettime.
double now_seconds()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Expects seconds to be zero or more. The whole part is cut off first, which keeps tv_nsec below
// one second: 1.25 becomes 1 s and 250000000 ns.
struct timespec timespec_of(double seconds)
{
	struct timespec t {};
	t.tv_sec = static_cast<time_t>(seconds);
	t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
	return t;
}

// Reads the CPU time of another process while it runs, without waiting for it. The result is NAN
// if its clock cannot be found or read.
double cpu_seconds_of(pid_t pid)
{
	clockid_t id{};
	struct timespec t {};
	if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0)
		return NAN;
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The signaller's own high-water mark: the rusage of a spawned child also
// counts the memory of the process it was spawned from, before its exec.
long peak_rss_kib_of(pid_t pid)
{
	// Read this while the process is alive: a zombie's status file has no VmHWM line.
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmHWM:", 0) == 0)
			return atol(line.c_str() + 6);
	return 0;
}

// Takes a copy, so sorting leaves the caller's order alone. The index is q times (size - 1),
// rounded to the nearest: five values at 0.25 give index 1, and four values at 0.5 give 1.5,
// rounded to 2, the upper of the middle two. There is no interpolation, and an empty input gives
// NAN.
double quantile(std::vector<double> v, double q)
{
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	const auto i = static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
	return v[std::min(i, v.size() - 1)];
}

double median_of(const std::vector<double> &v)
{
	// NAN has to go before quantile sorts, because it compares false with everything and so breaks
	// the ordering std::sort relies on. If nothing is left, the median is NAN.
	std::vector<double> finite;
	for (double x : v)
		if (!std::isnan(x))
			finite.push_back(x);
	return quantile(finite, 0.5);
}

void drain(const sigset_t &set)
{
	// A zero timeout makes sigtimedwait poll: it takes one pending signal per call and fails at
	// once when none is left, which ends the loop. The set must already be blocked.
	const struct timespec zero {
	};
	while (sigtimedwait(&set, nullptr, &zero) > 0) {
	}
}

// Orphans of the shell loop (its sleeps) come back to us as subreaper.
void reap_strays()
{
	// Ends on 0, when children remain but none has exited, as well as on -1, when there are no
	// children, so it does not block.
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

std::string receive_file(const options &o)
{
	// command_of passes this name to the receiver and run_one reads it back, both from the
	// benchmark process, so the pid in it agrees. The pid also keeps two benchmarks running at
	// once apart.
	return o.self + ".received." + std::to_string(getpid());
}

// What the receiving command hands back: the stamps, and its signaller's
// CPU time at the first and at the end.
struct received {
	double cpu_first;
	double cpu_total;
	std::vector<double> stamps;
};

received read_received(const std::string &file)
{
	// These values survive if the file cannot be opened: both CPU times stay NAN and the stamps
	// stay empty, which summarise_run treats as an unmeasured run.
	received r{NAN, NAN, {}};
	std::ifstream in(file);
	in >> r.cpu_first >> r.cpu_total;
	for (double t = 0; in >> t;)
		r.stamps.push_back(t);
	// Later runs use the same name, so a file left here could be taken for the result of a run
	// that wrote none.
	remove(file.c_str());
	return r;
}

std::vector<std::string> command_of(const signaller &s, const options &o, long usecs, int signo)
{
	switch (s.what) {
	case brivet_kind:
		return {o.brivet, std::to_string(usecs), std::to_string(signo)};
	case plain_kind:
		return {o.plain, std::to_string(usecs), std::to_string(signo)};
	case floor_kind:
		return {o.floor, std::to_string(usecs), std::to_string(signo)};
	case runner_kind:
		// brivet-run signals its command, not its parent: the command is
		// this program, which stamps what it receives and hands it back.
		return {
		    o.runner,    std::to_string(usecs),     std::to_string(signo), o.self,
		    "--receive", std::to_string(o.seconds), std::to_string(usecs), receive_file(o)};
	case trace_kind:
		// The same under --trace: each signal stops the command, whose
		// sleep it cuts short, and is stepped into its handler.
		return {
		    o.runner,       "--trace",   std::to_string(usecs),     std::to_string(signo),
		    o.self,         "--receive", std::to_string(o.seconds), std::to_string(usecs),
		    receive_file(o)};
	case shell_kind: {
		// sleep takes seconds, so 1000 us becomes "0.001000"; six decimals keep whole
		// microseconds.
		char secs[32];
		snprintf(secs, sizeof secs, "%.6f", static_cast<double>(usecs) * 1e-6);
		// $PPID is the shell's parent, this benchmark. The loop ends if sleep or kill fails.
		const std::string script = "while sleep " + std::string(secs) + "; do kill -" +
					   std::to_string(signo) + " $PPID || exit; done";
		return {"/bin/sh", "-c", script};
	}
	}
	return {};
}

// Stamps are in seconds and must be in order of arrival. For stamps 0, 0.001 and 0.003 at an
// interval of 1000 us, the spacings are 1000 and 2000 us, the median is the upper one, 2000, the
// overshoot is 1000, and the rate is 2 / 0.003, about 667 a second.
run_result summarise_run(const std::vector<double> &stamps, long usecs, double cpu_total,
			 double cpu_first, long maxrss_kb)
{
	run_result r;
	r.maxrss_kb = maxrss_kb;
	r.signals = static_cast<long>(stamps.size());
	// One stamp gives no spacing, and the divisions below would be by zero. The signal count and
	// peak memory are still reported.
	if (stamps.size() < 2)
		return r;
	for (size_t i = 1; i < stamps.size(); i++)
		r.spacings_us.push_back((stamps[i] - stamps[i - 1]) * 1e6);
	r.median_us = quantile(r.spacings_us, 0.5);
	r.p99_us = quantile(r.spacings_us, 0.99);
	r.overshoot_us = r.median_us - static_cast<double>(usecs);
	// Counts spacings, not signals, over the time from first to last, so the wait for the first
	// signal does not lower the rate.
	r.rate_hz = static_cast<double>(stamps.size() - 1) / (stamps.back() - stamps.front());
	r.cpu_total_us = cpu_total * 1e6 / static_cast<double>(stamps.size());
	// The start-up (exec, loading) is paid once; what the cycle costs is
	// what the process used after its first signal.
	r.cpu_us = (cpu_total - cpu_first) * 1e6 / static_cast<double>(stamps.size() - 1);
	return r;
}

run_result run_one(const signaller &s, const options &o, long usecs, const sigset_t &set)
{
	// Real-time signals queue instead of merging, so those that arrive while the benchmark is busy
	// can still be counted one by one.
	const int signo = SIGRTMIN;
	const auto command = command_of(s, o, usecs, signo);
	// argv holds pointers into these strings, so the vector must stay alive and unchanged until
	// posix_spawn returns.
	std::vector<char *> argv;
	argv.reserve(command.size() + 1);
	for (const auto &a : command)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	// The signaller starts with nothing blocked and default dispositions,
	// in a group of its own so that one kill ends the shell and its sleep.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none;
	sigemptyset(&none);
	sigset_t defaults;
	sigfillset(&defaults);
	// The signal mask is inherited through exec, and main has SIGRTMIN blocked; without this the
	// receiving command would start with it blocked and its handler would not run.
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &defaults);
	// Group 0 means a new group whose id is the child's pid, which is what makes kill(-pid) below
	// reach it.
	posix_spawnattr_setpgroup(&attr, 0);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
					    POSIX_SPAWN_SETPGROUP);

	// Signals still queued from an earlier run would otherwise be stamped as this signaller's
	// first ones.
	drain(set);
	std::vector<double> stamps;
	// Room for the expected count plus 16, so that growing the vector does not disturb the timing:
	// 1 s at 10 us reserves 100016.
	stamps.reserve(static_cast<size_t>(o.seconds * 1e6 / static_cast<double>(usecs)) + 16);
	pid_t pid = 0;
	const int err = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
	posix_spawnattr_destroy(&attr);
	// posix_spawn returns the error number itself, hence strerror(err) and not errno.
	if (err != 0) {
		fprintf(stderr, "brivet_bench: cannot start %s: %s\n", argv[0], strerror(err));
		exit(1);
	}

	if (s.what == runner_kind || s.what == trace_kind) {
		int status = 0;
		// The receiver writes its file after its measuring time is over, so the file may be read
		// only once brivet-run has ended.
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
		reap_strays();
		const received got = read_received(receive_file(o));
		return summarise_run(got.stamps, usecs, got.cpu_total, got.cpu_first, 0);
	}

	// The time starts at the spawn, so a slow start leaves fewer signals in the run.
	const double deadline = now_seconds() + o.seconds;
	double cpu_first = NAN;
	for (;;) {
		// sigtimedwait takes a relative timeout, so what is left is worked out again on each pass;
		// otherwise every signal would restart the full wait.
		const double left = deadline - now_seconds();
		if (left <= 0)
			break;
		const struct timespec wait = timespec_of(left);
		siginfo_t info{};
		// A timeout or an interruption also lands here, and the check at the top of the loop then
		// decides whether the run is over.
		if (sigtimedwait(&set, &info, &wait) != signo)
			continue;
		stamps.push_back(now_seconds());
		// CPU time used up to the first signal is taken as the start-up cost, which summarise_run
		// subtracts for the steady figure.
		if (stamps.size() == 1)
			cpu_first = cpu_seconds_of(pid);
	}

	// Has to come before the kill, since the figure goes away with the process's memory.
	const long maxrss_kb = peak_rss_kib_of(pid);
	kill(-pid, SIGKILL);
	int status = 0;
	struct rusage used {};
	// wait4 hands back the resource usage of this one child, where getrusage would add up those of
	// earlier runs. It includes descendants the child itself waited for, such as the shell's
	// sleeps.
	while (wait4(pid, &status, 0, &used) < 0 && errno == EINTR) {
	}
	reap_strays();
	// Once the signaller is reaped it can send nothing more, so this clears what it had queued
	// after the deadline.
	drain(set);
	const double cpu_total =
	    static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
	    static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) * 1e-6;
	return summarise_run(stamps, usecs, cpu_total, cpu_first, maxrss_kb);
}

struct summary {
	double median_us, p99_us, overshoot_us, rate_hz, cpu_us, cpu_total_us, maxrss_kb, signals;
	// How far runs disagree: the interquartile range of their overshoots.
	double overshoot_iqr_us;
};

// Each field gets its own median, so the figures of one summary may come from different runs.
summary summarise(const std::vector<run_result> &runs)
{
	auto pick = [&](auto field) {
		std::vector<double> v;
		v.reserve(runs.size());
		for (const auto &r : runs)
			v.push_back(field(r));
		return median_of(v);
	};
	std::vector<double> overshoots;
	for (const auto &r : runs)
		if (!std::isnan(r.overshoot_us))
			overshoots.push_back(r.overshoot_us);
	// The initialisers follow the order of the fields in summary. For overshoots 1, 2, 3, 4 and 10
	// the quartiles are 4 and 2, so the last field is 2; a single run gives 0, and no measured run
	// gives NAN.
	return {
	    pick([](const run_result &r) { return r.median_us; }),
	    pick([](const run_result &r) { return r.p99_us; }),
	    pick([](const run_result &r) { return r.overshoot_us; }),
	    pick([](const run_result &r) { return r.rate_hz; }),
	    pick([](const run_result &r) { return r.cpu_us; }),
	    pick([](const run_result &r) { return r.cpu_total_us; }),
	    pick([](const run_result &r) { return static_cast<double>(r.maxrss_kb); }),
	    pick([](const run_result &r) { return static_cast<double>(r.signals); }),
	    quantile(overshoots, 0.75) - quantile(overshoots, 0.25),
	};
}

std::string fmt(double x, const char *format)
{
	if (std::isnan(x))
		return "-";
	char b[64];
	snprintf(b, sizeof b, format, x);
	return b;
}

std::string machine_line()
{
	std::string model = "unknown CPU";
	std::ifstream cpuinfo("/proc/cpuinfo");
	for (std::string line; std::getline(cpuinfo, line);)
		if (line.rfind("model name", 0) == 0) {
			// The value follows a colon and one space, hence the 2. The first processor's entry
			// stands for the machine.
			model = line.substr(line.find(':') + 2);
			break;
		}
	struct utsname u {};
	uname(&u);
	double load[1] = {NAN};
	getloadavg(load, 1);
	char b[512];
	snprintf(b, sizeof b, "%s, %ld CPUs, Linux %s, load %.2f", model.c_str(),
		 sysconf(_SC_NPROCESSORS_ONLN), u.release, load[0]);
	return b;
}

// Writes the spacing distribution (as quantiles, to keep the plot small)
// and draws one panel per interval with gnuplot.
void plot(const std::string &file, const std::vector<signaller> &signallers,
	  const std::vector<long> &intervals,
	  const std::map<std::pair<int, long>, std::vector<run_result>> &results)
{
	const std::string data = file + ".dat";
	std::ofstream out(data);
	for (long usecs : intervals)
		for (size_t s = 0; s < signallers.size(); s++) {
			// The spacings of the signaller's runs at this interval are pooled into one
			// distribution.
			std::vector<double> all;
			auto it = results.find({static_cast<int>(s), usecs});
			if (it != results.end())
				for (const auto &r : it->second)
					all.insert(all.end(), r.spacings_us.begin(),
						   r.spacings_us.end());
			std::sort(all.begin(), all.end());
			out << "# " << signallers[s].name << " " << usecs << "\n";
			// A signaller without data, such as the shell at short intervals, still needs a block
			// here, or the index numbers in the script below would point at the wrong curves.
			if (all.empty())
				out << "nan nan\n";
			// 201 points, from share 0 to 1 in steps of 0.005. With 1001 spacings, q = 100 picks
			// the element at index 500.
			for (int q = 0; q <= 200 && !all.empty(); q++) {
				const double f = q / 200.0;
				const auto i =
				    static_cast<size_t>(f * static_cast<double>(all.size() - 1));
				// Lateness on a log scale, so that every interval shares
				// one axis; early ones (two signals read together) at the
				// left edge.
				const double late = all[i] - static_cast<double>(usecs);
				out << std::max(late, 0.5) << " " << f << "\n";
			}
			// Two blank lines end a data set, which is what gnuplot's index counts.
			out << "\n\n";
		}
	// Closing flushes the file, which gnuplot opens from another process.
	out.close();

	if (system("command -v gnuplot >/dev/null 2>&1") != 0) {
		printf("\nNo plot: gnuplot is not installed. On Debian: apt-get install "
		       "gnuplot-nox\n(data left in %s)\n",
		       data.c_str());
		return;
	}
	const std::string script_file = file + ".gp";
	std::ofstream gp(script_file);
	gp << "set terminal pngcairo size 960,640 font ',9'\n"
	   << "set output '" << file << "'\n"
	   << "set multiplot layout 2,2 title 'Spacing between signals at the parent, "
	      "minus the interval: cumulative share of signals'\n"
	   << "set logscale x\nset grid\nset key top left\nset yrange [0:1]\n"
	   << "set xrange [0.5:10000]\nset xlabel 'spacing - interval (us), "
	      "log scale; early signals at 0.5'\n";
	for (size_t k = 0; k < intervals.size(); k++) {
		gp << "set title 'interval " << intervals[k] << " us'\nplot ";
		for (size_t s = 0; s < signallers.size(); s++) {
			// Follows the order in which the data was written, intervals outside and signallers
			// inside: with six signallers, the third one at the second interval is 1 * 6 + 2 = 8.
			const size_t index = k * signallers.size() + s;
			gp << (s ? ", " : "") << "'" << data << "' index " << index
			   << " using 1:2 with lines lw 2 title '" << signallers[s].name << "'";
		}
		gp << "\n";
	}
	gp << "unset multiplot\n";
	gp.close();
	const std::string command = "gnuplot '" + script_file + "'";
	if (system(command.c_str()) != 0)
		fprintf(stderr, "brivet_bench: gnuplot failed on %s\n", script_file.c_str());
	else
		printf("\nPlot written to %s\n", file.c_str());
	remove(script_file.c_str());
	remove(data.c_str());
}

// The receiving command, under brivet-run: its handler stamps each signal.
// brivet-run's signalling child, which this benchmark adopts as a
// subreaper, is the signaller whose CPU time counts: the receiver's only
// sibling.
std::vector<double> received_stamps;
// Shared between the handler and receive, hence volatile. It counts the slots of received_stamps
// that are filled.
volatile size_t received_count = 0;
clockid_t signaller_clock{};
volatile double signaller_cpu_first = NAN;

double clock_seconds(clockid_t clock)
{
	struct timespec t {};
	if (clock_gettime(clock, &t) != 0)
		return NAN;
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void on_received(int /*signal*/)
{
	const size_t n = received_count;
	// The array must not grow inside a handler, where allocating is not allowed, so signals beyond
	// its size are dropped.
	if (n >= received_stamps.size())
		return;
	received_stamps[n] = now_seconds();
	if (n == 0)
		signaller_cpu_first = clock_seconds(signaller_clock);
	// Raised after the stamp is stored, so the count does not cover an unwritten slot. The signal
	// is blocked during its own handler, so calls do not nest.
	received_count = n + 1;
}

int receive(double seconds, long usecs, const std::string &file)
{
	// The parent is brivet-run. Its list of children holds this process and the signaller, and the
	// loop below keeps the pid that is not ours.
	const std::string parent = std::to_string(getppid());
	std::ifstream siblings("/proc/" + parent + "/task/" + parent + "/children");
	pid_t child = 0;
	for (pid_t pid = 0; siblings >> pid;)
		if (pid != getpid())
			child = pid;
	if (child <= 0 || clock_getcpuclockid(child, &signaller_clock) != 0)
		return 1;
	// Must be done before the handler is installed, since the handler writes into these slots and
	// treats the size as its limit.
	received_stamps.assign(static_cast<size_t>(seconds * 1e6 / static_cast<double>(usecs)) + 16,
			       0);
	struct sigaction action {};
	action.sa_handler = on_received;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	sigaction(SIGRTMIN, &action, nullptr);
	const double deadline = now_seconds() + seconds;
	// A handled signal cuts nanosleep short, and SA_RESTART does not resume it, so the loop sleeps
	// again for whatever is left.
	for (;;) {
		const double left = deadline - now_seconds();
		if (left <= 0)
			break;
		const struct timespec wait = timespec_of(left);
		nanosleep(&wait, nullptr);
	}
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN);
	// From here on the handler cannot run, so the count and the stamps stay fixed while they are
	// written out.
	sigprocmask(SIG_BLOCK, &set, nullptr);
	std::ofstream out(file);
	// 17 significant digits bring a double back exactly. The default of 6 would write 12345.678901
	// as 12345.7 and lose the microseconds.
	out.precision(17);
	out << signaller_cpu_first << " " << clock_seconds(signaller_clock) << "\n";
	for (size_t i = 0; i < received_count; i++)
		out << received_stamps[i] << "\n";
	return out ? 0 : 1;
}

[[noreturn]] void usage()
{
	fprintf(
	    stderr,
	    "usage: brivet_bench [--short] [--runs N] [--seconds S] [--csv FILE] [--plot FILE]\n"
	    "                    [--intervals 10,100,...] [--no-shell]\n"
	    "                    [--brivet PATH] [--plain PATH] [--floor PATH]\n");
	exit(2);
}

options parse(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		// Moves i on to the option's argument, so the loop does not read it as an option; if there
		// is none, usage ends the program.
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--short") {
			// Options apply from left to right, so a --runs or --seconds after --short overrides
			// these.
			o.runs = 1;
			o.seconds = 0.06;
		} else if (a == "--runs")
			o.runs = std::max(1, atoi(value().c_str()));
		else if (a == "--seconds")
			o.seconds = atof(value().c_str());
		else if (a == "--csv")
			o.csv = value();
		else if (a == "--plot")
			o.plot = value();
		else if (a == "--no-shell")
			o.shell = false;
		else if (a == "--brivet")
			o.brivet = value();
		else if (a == "--plain")
			o.plain = value();
		else if (a == "--floor")
			o.floor = value();
		else if (a == "--intervals") {
			o.intervals.clear();
			const std::string list = value();
			// For "10,100", p = 0 finds the comma at 2 and gives 10; p = 3 finds none, so q is the
			// length, 6, and gives 100; p = 7 then ends the loop.
			for (size_t p = 0; p < list.size();) {
				const size_t q = std::min(list.find(',', p), list.size());
				o.intervals.push_back(atol(list.substr(p, q - p).c_str()));
				p = q + 1;
			}
		} else
			usage();
	}
	// This also catches text that is not a number, which atof turns into 0.
	if (o.seconds <= 0)
		usage();
	return o;
}

} // namespace

int main(int argc, char **argv)
{
	// Checked before the ordinary options, because command_of starts this same program as the
	// receiver with exactly these arguments.
	if (argc == 5 && std::string(argv[1]) == "--receive")
		return receive(atof(argv[2]), atol(argv[3]), argv[4]);
	options o = parse(argc, argv);
	char self[4096];
	// readlink does not end the string with a null, so the length it returns is used to build it.
	const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
	o.self = self_length > 0 ? std::string(self, static_cast<size_t>(self_length))
				 : std::string(argv[0]);
	// The ratio table looks these up by position, 0 to 4, so their order is fixed. The shell goes
	// last because it may be absent.
	std::vector<signaller> signallers = {{"brivet", brivet_kind, 0},
					     {"plain", plain_kind, 0},
					     {"floor", floor_kind, 0},
					     {"run", runner_kind, 0},
					     {"trace", trace_kind, 0}};
	if (o.shell)
		signallers.push_back({"shell", shell_kind, 1000});

	// Must be blocked before the first signaller starts: sigtimedwait collects blocked signals,
	// and the default action of SIGRTMIN would end the benchmark.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	// Makes orphaned descendants children of this process, which reap_strays depends on.
	prctl(PR_SET_CHILD_SUBREAPER, 1UL);

	printf("Machine: %s\n", machine_line().c_str());
	printf("Runs: %d per signaller, interleaved, %.2f s each; medians over runs\n\n", o.runs,
	       o.seconds);
	fflush(stdout);

	std::map<std::pair<int, long>, std::vector<run_result>> results;
	for (long usecs : o.intervals)
		for (int run = 0; run < o.runs; run++)
			// A B C, then B C A, ...: no signaller always follows the
			// same one.
			for (size_t k = 0; k < signallers.size(); k++) {
				// With six signallers, run 1 goes through 1, 2, 3, 4, 5, 0.
				const size_t s = (k + static_cast<size_t>(run)) % signallers.size();
				// No entry is made for a skipped pair, so the table and the CSV have no row for
				// it.
				if (usecs < signallers[s].min_interval)
					continue;
				results[{static_cast<int>(s), usecs}].push_back(
				    run_one(signallers[s], o, usecs, set));
			}

	printf("%-7s %8s %8s %9s %10s %9s %10s %9s %9s %8s\n", "", "interval", "median", "p99",
	       "overshoot", "runs IQR", "rate", "cpu/sig", "cpu/sig", "peak");
	printf("%-7s %8s %8s %9s %10s %9s %10s %9s %9s %8s\n", "", "us", "us", "us", "us", "us",
	       "1/s", "steady us", "all us", "RSS KiB");
	std::map<std::pair<int, long>, summary> sums;
	for (long usecs : o.intervals) {
		for (size_t s = 0; s < signallers.size(); s++) {
			auto it = results.find({static_cast<int>(s), usecs});
			if (it == results.end())
				continue;
			const summary m = summarise(it->second);
			sums[{static_cast<int>(s), usecs}] = m;
			printf("%-7s %8ld %8s %9s %10s %9s %10s %9s %9s %8s\n",
			       signallers[s].name.c_str(), usecs, fmt(m.median_us, "%.1f").c_str(),
			       fmt(m.p99_us, "%.1f").c_str(), fmt(m.overshoot_us, "%.1f").c_str(),
			       fmt(m.overshoot_iqr_us, "%.1f").c_str(),
			       fmt(m.rate_hz, "%.0f").c_str(), fmt(m.cpu_us, "%.2f").c_str(),
			       fmt(m.cpu_total_us, "%.2f").c_str(),
			       fmt(m.maxrss_kb, "%.0f").c_str());
		}
		printf("\n");
	}

	// Ratios, with the targets: brivet/floor overshoot and CPU at most 1.1,
	// plain/brivet rate at 10 us at least 3, brivet-run's rate at 10 us at
	// least 0.95 of brivet's.
	printf("%8s %16s %16s %16s %16s %16s %16s\n", "interval", "overshoot", "cpu/sig",
	       "overshoot", "rate", "rate", "rate");
	printf("%8s %16s %16s %16s %16s %16s %16s\n", "us", "brivet/floor", "brivet/floor",
	       "plain/brivet", "brivet/plain", "run/brivet", "trace/run");
	for (long usecs : o.intervals) {
		// These five have no minimum interval, so each has a summary here. References into a
		// std::map stay valid if later lookups add entries.
		const summary &b = sums[{0, usecs}];
		const summary &p = sums[{1, usecs}];
		const summary &f = sums[{2, usecs}];
		const summary &run = sums[{3, usecs}];
		const double run_rate = run.rate_hz / b.rate_hz;
		const double trace_rate = sums[{4, usecs}].rate_hz / run.rate_hz;
		const double over = b.overshoot_us / f.overshoot_us;
		const double cpu = b.cpu_us / f.cpu_us;
		const double rate = b.rate_hz / p.rate_hz;
		// The suffixes have equal width, which keeps the columns aligned. A ratio that could not
		// be computed gets neither mark.
		auto mark = [](double x, bool ok) {
			return fmt(x, "%.2f") + (std::isnan(x) ? "     " : ok ? " ok  " : " MISS");
		};
		// The overshoot and CPU ratios are marked at each interval, the rates only at the interval
		// their target names; elsewhere the bare ratio is printed.
		printf("%8ld %16s %16s %16s %16s %16s %16s\n", usecs,
		       mark(over, over <= 1.1).c_str(), mark(cpu, cpu <= 1.1).c_str(),
		       fmt(p.overshoot_us / b.overshoot_us, "%.2f").c_str(),
		       usecs == 10 ? mark(rate, rate >= 3).c_str() : fmt(rate, "%.2f").c_str(),
		       usecs == 10 ? mark(run_rate, run_rate >= 0.95).c_str()
				   : fmt(run_rate, "%.2f").c_str(),
		       usecs == 100 ? mark(trace_rate, trace_rate >= 0.8).c_str()
				    : fmt(trace_rate, "%.2f").c_str());
	}
	printf("Targets: brivet/floor <= 1.1 for overshoot and cpu/sig; brivet/plain rate >= 3 "
	       "and run/brivet rate >= 0.95 at 10 us; trace/run rate >= 0.8 at 100 us.\n");
	if (o.runs < 3)
		printf("Fewer than 3 runs: these marks say little.\n");

	if (!o.csv.empty()) {
		std::ofstream csv(o.csv);
		csv << "signaller,interval_us,run,signals,median_us,p99_us,overshoot_us,rate_hz,"
		       "cpu_us_per_signal_steady,cpu_us_per_signal_all,peak_rss_kib\n";
		// The map is sorted by signaller and then interval, so the rows are grouped differently
		// from the printed table.
		for (const auto &[key, runs] : results) {
			auto row = [&, &key = key](const std::string &run, double n, double med,
						   double p99, double over, double rate, double cpu,
						   double cpu_all, double rss) {
				csv << signallers[static_cast<size_t>(key.first)].name << ","
				    << key.second << "," << run << "," << n << "," << med << ","
				    << p99 << "," << over << "," << rate << "," << cpu << ","
				    << cpu_all << "," << rss << "\n";
			};
			for (size_t i = 0; i < runs.size(); i++) {
				const run_result &r = runs[i];
				row(std::to_string(i + 1), static_cast<double>(r.signals),
				    r.median_us, r.p99_us, r.overshoot_us, r.rate_hz, r.cpu_us,
				    r.cpu_total_us, static_cast<double>(r.maxrss_kb));
			}
			// The medians follow as an extra row with "median" in the run column. A missing value
			// is written as nan here, not as a dash.
			const summary &m = sums[key];
			row("median", m.signals, m.median_us, m.p99_us, m.overshoot_us, m.rate_hz,
			    m.cpu_us, m.cpu_total_us, m.maxrss_kb);
		}
		printf("\nCSV written to %s\n", o.csv.c_str());
	}
	if (!o.plot.empty())
		plot(o.plot, signallers, o.intervals, results);
	return 0;
}
