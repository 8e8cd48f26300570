// SPDX-License-Identifier: ISC
// brivet-hunt: runs a command once without signals, then many times under
// brivet-run's signalling across intervals, and says what broke and where
// a run hung.
#ifndef BRIVET_HUNT_H
#define BRIVET_HUNT_H

#include "runner.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Wrong arguments, a baseline that failed, untested runs.
constexpr int status_not_hunted = 2;
constexpr int status_fault = 1;

struct options {
	int preload = 0; // -c
	int runs = 3;
	double seconds = 0; // -t; 0: the default bound
	std::vector<uint32_t> intervals;
	int jobs = 1;
	std::string json; // --json FILE; empty: none
	int signal = 0;
	char **command = nullptr;
};

// Reads the command line into *o. 0 to hunt; -1 when it answered --help or
// --version; else the status to exit with, after the line and usage text.
int read_arguments(int argc, char **argv, struct options *o);

enum class outcome { pass, fail, signal, hang, untested };
const char *outcome_name(outcome what);

// How one run, or the baseline, went.
struct run_result {
	uint32_t usecs = 0; // 0 for the baseline
	int run = 0;        // 1, 2, ... within its interval
	outcome what = outcome::pass;
	int status = -1; // the exit status, where there is one
	int signal = 0;  // the signal that ended it, where one did
	double seconds = 0;
	int have_verdict = 0;
	struct verdict v {};
	std::string syscall;   // a hang: where it sat
	std::string diagnosis; // a hang: what /proc showed, as printed
	std::string err_tail;  // the last lines of its standard error
	int done = 0;          // it ran to its end (a stop leaves some undone)
};

// Where the runs keep their output, and their bounds.
struct hunt_state {
	struct options o;
	std::string library; // -c: the preload library
	double bound = 0;    // seconds a run may take
	int terminal = 0;    // progress lines on standard error
	int stopped = 0;     // a stop signal ended the hunt early
	struct run_result baseline;
	std::vector<struct run_result> runs;
};

// Makes this process a subreaper and ends what a stop signal would leave.
void supervise_setup();

// The command once, without signals, standard input /dev/null, to its
// bound (bound_seconds). 0, or -1 when it could not start at all.
int run_baseline(struct hunt_state *h, double bound_seconds);

// Every run of every interval, -j at a time, each to its bound.
void run_all(struct hunt_state *h);

// The stop signal (INT, TERM, HUP) that has come, else 0.
int stop_requested();

// A hang's diagnosis: the command's tree, thread by thread, sampled a few
// times. text is what gets printed; syscall names where it sat.
struct diagnosis {
	std::string text;
	std::string syscall;
	std::vector<pid_t> tree; // the command and every descendant seen
};
struct diagnosis diagnose(pid_t command);

// The command and its descendants, as /proc's children lists show them.
std::vector<pid_t> process_tree(pid_t root);

// The children of this process.
std::vector<pid_t> own_children();

// The name of system call number nr, from the kernel's headers; nullptr
// when the table has none.
const char *syscall_name(long nr);
// 1 when name is a system call of this architecture.
int syscall_known(const std::string &name);

// The report: the table, the range of faults, the first fault of each kind
// with the brivet-run line that reproduces it.
std::string report_text(const struct hunt_state *h);

// The same as a JSON object.
std::string report_json(const struct hunt_state *h);

// The brivet-run command line that reproduces a run at usecs.
std::string reproduce_line(const struct hunt_state *h, uint32_t usecs);

// text quoted for a POSIX shell where it needs to be.
std::string shell_quote(const std::string &text);

// "exit 3", "ended by SIGSEGV", "hang in read, ended at the bound of 5 s":
// how a run ended, for people.
std::string describe_end(const struct run_result *r, double bound);

// The exit status of the hunt: 1 for any fault, 0 when all were tested and
// passed, else 2.
int hunt_status(const struct hunt_state *h);

// Writes "brivet-hunt: 'what': " and the error's text as one line.
void hunt_failure(const char *what, int error);

// Writes text to fd whole, retrying short writes.
void write_all(int fd, const std::string &text);

int64_t monotonic_usecs();

#endif
