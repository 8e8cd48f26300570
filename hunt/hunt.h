// SPDX-License-Identifier: ISC
// brivet-hunt: runs a command once without signals, then many times under
// brivet-run's signalling across intervals, and says what broke and where
// a run hung.
#ifndef BRIVET_HUNT_H
#define BRIVET_HUNT_H

#include "runner.h"
#include "system.h"

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// Wrong arguments, a baseline that failed, untested runs.
constexpr int status_not_hunted = 2;
constexpr int status_fault = 1;

// A run is odd at 3 times faster than the baseline (top's 0.05 s against
// 0.79 s, rsync's 0.1 against 0.73, exiting early), or 2.5 times slower
// than the median at its interval (rsync's 5.1 s escape from a livelock,
// against 1.8).
constexpr double odd_faster_default = 3;
constexpr double odd_slower_default = 2.5;

constexpr int sites_default = 20;

struct options {
	int preload = 0; // -c
	int all = 0;     // -a, passed to every run
	int runs = 3;
	double seconds = 0; // -t; 0: the default bound
	std::vector<uint32_t> intervals;
	int jobs = 1;
	int nowait = 0;         // -n: signal from the start, without waiting for a handler
	int quiet = 0;          // -q: no progress line
	std::string json;       // --json FILE; empty: none; "-": standard output
	std::string stdin_path; // --stdin FILE; empty: /dev/null
	int compare = 1;        // 0 with --no-compare
	int stdout_file = 0;    // --stdout-file: output to a file, not a pipe
	std::string prepare;    // --prepare CMD, before each run
	std::string check;      // --check CMD, after each run
	// A run is odd when this many times faster than the baseline, or
	// slower than the median at its interval; a fault with --time-is-fault.
	double odd_faster = odd_faster_default;
	double odd_slower = odd_slower_default;
	int time_is_fault = 0;
	int trace = 0; // --trace, passed to every run
	// --trace: a fault's sites replayed, each alone (--only), at most
	// sites of them, each replays times; 0 with --no-replay.
	int replay = 1;
	int sites = sites_default;
	int replays = 3;
	const char *replay_option = nullptr; // the first of them given, which needs --trace
	int signal = 0;
	char **command = nullptr;
};

// Reads the command line into *o. 0 to hunt; -1 when it answered --help or
// --version; else the status to exit with, after its line.
int read_arguments(int argc, char **argv, struct options *o);

enum class outcome { pass, fail, signal, hang, untested };
const char *outcome_name(outcome what);

// -a: the most process records a run keeps, for its JSON: twenty, and one
// that folds the rest, so that a run of a large tree stays small.
constexpr size_t run_processes_max = 21;

// How one run, or the baseline, went.
struct run_result {
	bool baseline = false; // the command alone, without signals
	uint32_t usecs = 0;    // the interval; 0 for the baseline
	int run = 0;           // 1, 2, ... within its interval
	outcome what = outcome::pass;
	int status = -1; // the exit status, where there is one
	int signal = 0;  // the signal that ended it, where one did
	double seconds = 0;
	int have_verdict = 0;
	struct verdict v {};
	// -a: what the verdict's processes saw, cut by process_reports_fold.
	std::vector<struct process_report> processes;
	std::string syscall;    // a hang: where it sat
	std::string diagnosis;  // a hang: what /proc showed, as printed
	std::string err_tail;   // the end of its standard error, as bytes
	uint64_t err_bytes = 0; // all it wrote there
	std::string failure;    // brivet-hunt's own failure in this run, if any
	std::string survivors;  // what would not end, one a line
	// Its standard output, through a pipe: how much, its hash, its end.
	uint64_t out_bytes = 0;
	uint64_t out_hash = 0;
	std::string out_tail;
	int differs = 0; // compared, and not the baseline's output
	// --check: its exit status (-1 ended at the bound; -2 none) and the end
	// of its standard error.
	int check_status = -2;
	std::string check_err;
	// --trace: the calls its signals cut short (-1: not traced), the
	// trace's JSON fields as brivet-run --json has them, and the lines
	// naming the last calls cut short where the command failed.
	int64_t trace_cut = -1;
	std::string trace_fields;
	std::string trace_lines;
	int done = 0; // it ran to its end (a stop leaves some undone)
	// A replay: the signals aimed at this site alone (--only), else "".
	std::string only;
};

// --trace: a run's trace fields (brivet-run --json's, text) without the
// sites' stacks and the last calls cut short, their counts kept.
std::string trace_without_stacks(const std::string &fields);

// The most of a run's standard error kept: the first run of each outcome
// and the baseline keep this much, the others err_tail_kept, so that a
// long hunt's memory stays bounded.
constexpr size_t err_tail_max = 65536;
constexpr size_t err_tail_kept = 4096;

// --trace: one site of the first failing interval, and its replays with
// the signals aimed at it alone.
struct site_replay {
	std::string call;
	std::string function;
	std::string file; // "" without a line
	int line = 0;
	uint64_t cut = 0; // cut short there in the interval's traced runs
	std::string only; // brivet-run --only's text for it
	std::vector<struct run_result> runs;
};
enum class site_verdict { culprit, sound, mixed, not_met, undone };

// Where the runs keep their output, and their bounds.
struct hunt_state {
	struct options o;
	std::string library; // -c: the preload library
	double bound = 0;    // seconds a run may take
	int terminal = 0;    // progress lines on standard error
	int stopped = 0;     // a stop signal ended the hunt early
	int failed = 0;      // brivet-hunt's own failure ended it early
	std::string failure; // the first such failure
	// /proc is this PID namespace's (else only -n runs).
	int proc_readable = 1;
	int report_fd = 1;   // the report: standard output, or error with --json -
	int report_lost = 0; // its writing failed
	int stop_signal = 0; // the stop signal that ended it early
	int json_fd = -1;    // --json, open from the start
	int json_failed = 0; // a write to it failed
	int json_runs = 0;   // runs written to it so far
	struct run_result baseline;
	struct run_result baseline2; // the second, when outputs are compared
	int compared = 0;            // the two baselines' outputs agreed
	std::vector<struct run_result> runs;
	// --trace: the replays of the first failing interval's sites.
	uint32_t replay_usecs = 0;
	std::vector<struct site_replay> replays;
	std::string phase; // the progress line's, "" for the runs
};

// --trace, once a fault is found: its sites replayed alone (replay.cpp).
void replay_sites(struct hunt_state *h);
// The runs of todo, as run_all runs its own.
void run_some(struct hunt_state *h, const std::vector<struct run_result *> &todo);
site_verdict replay_verdict(const struct site_replay &s);
// The report's lead, the culprit or that no site fails alone, and the
// coverage of the sites; "" without replays or a trace.
std::string replay_text(const struct hunt_state *h);
std::string coverage_text(const struct hunt_state *h);
// The JSON's "replays" and "coverage" members, each ",\n  ..."
std::string replay_json(const struct hunt_state *h);

// Ignores SIGPIPE, catches and blocks the stop signals, and keeps what the
// commands are to get instead; makes this process a subreaper, for what a
// keeper that died would leave. 0, or -1 once the failure is said.
int supervise_setup();

// The command once, without signals, standard input /dev/null, to its
// bound (bound_seconds). 0, or -1 when it could not start at all.
int run_baseline(struct hunt_state *h, double bound_seconds);

// Every run of every interval, -j at a time, each to its bound.
void run_all(struct hunt_state *h);

// The request run r is made with, by run_request_make from the hunt's
// options; guard as run_choices says. The keeper runs it, and the report
// rebuilds it to say what the run tested and the line that reproduces it.
struct run_request hunt_request(const struct hunt_state *h, const struct run_result *r,
				struct stop_guard *guard);

// The stop signal (INT, TERM, HUP) that has come, else 0; the handler
// that notes it; forgetting it (in a keeper).
int hunt_stop_signal();
void hunt_on_stop(int signal);
void hunt_clear_stop();

// A run's keeper, as the hunt holds it: its id, the pipe whose closing
// tells it to end its run, and the one its report comes on.
struct keeper {
	pid_t pid = -1;
	int pidfd = -1;
	int control = -1;
	int report = -1;
	std::string data;
};
enum class run_end { ended, hang, stopped, failed };

// Notes the signal state the commands get; before any keeper starts.
void keeper_setup();
// Forks the keeper of run r, bounded at bound seconds. 0, or -1 with errno.
int keeper_start(const struct hunt_state *h, const struct run_result *r, double bound,
		 struct keeper *k);
// Reads what the report pipe holds: 1 at its end, else 0.
int keeper_read(struct keeper *k);
// The report, into r's fields: how the run ended.
run_end keeper_result(const struct keeper *k, struct run_result *r);

// Ends every process below this one but the spared children and theirs,
// each through a confirmed pidfd, round after round until none is left or
// bound_usecs have passed; then names what is left in *survivors ("PID
// 'name' state"). Returns a failure of the sends, else "".
std::string end_descendants(const std::set<pid_t> &spare, int64_t bound_usecs,
			    std::vector<std::string> *survivors);

// A hang's diagnosis: every process below root (the run's keeper), thread
// by thread, sampled a few times, the signalling child left out. text is
// what gets printed; syscall names where it sat.
struct diagnosis {
	std::string text;
	std::string syscall;
};
struct diagnosis diagnose(pid_t root);

// The children of pid, as /proc's children lists show them.
std::vector<pid_t> children_of(pid_t pid);

// A file of /proc whole; "" with *error set (when not nullptr) where it
// could not be read.
std::string proc_read(const std::string &path, int *error);

// "PID 'name' state" for a report of what would not end.
std::string process_brief(pid_t pid);

// The report: the table, the range of faults, the first fault of each kind
// with the brivet-run line that reproduces it.
std::string report_text(const struct hunt_state *h);

// The same as JSON, written as the hunt goes: the head before the
// baseline, the baseline with the opening of the runs, each run as it
// ends (first: the first written), the totals and the status last.
constexpr int json_format = 2;
std::string json_head(const struct hunt_state *h);
std::string json_baseline(const struct hunt_state *h);
std::string json_run(const struct hunt_state *h, const struct run_result &r, bool first);
std::string json_tail(const struct hunt_state *h);
// Writes to the report's output until a write fails; then drops the rest.
void report_write(struct hunt_state *h, const std::string &text);
// "  standard error: empty", or its last lines, indented, for a report.
std::string err_report(const std::string &tail);
// Writes to the --json file, if any; a failure is said once and noted.
void json_write(struct hunt_state *h, const std::string &text);

// The command line that reproduces run r: brivet-run with the hunt's
// options, for a hang under timeout with the run's bound.
std::string reproduce_line(const struct hunt_state *h, const struct run_result &r);

// The length of the UTF-8 sequence at text[i] (1 for ASCII), or 0 where
// there is none or it is a C1 control (U+0080 to U+009F), which terminals
// act on.
size_t utf8_length(const std::string &text, size_t i);
// Whether text is UTF-8 throughout.
bool is_utf8(const std::string &text);
std::string base64(const std::string &bytes);

// A hash of a stream, as it goes: equality, not security.
struct stream_hash {
	uint64_t h;
	uint64_t bytes;
	uint64_t carry;
	unsigned carried;
};
void stream_hash_start(struct stream_hash *s);
void stream_hash_add(struct stream_hash *s, const char *data, size_t n);
uint64_t stream_hash_end(const struct stream_hash *s);

// text quoted for a POSIX shell where it needs to be.
std::string shell_quote(const std::string &text);

// "exit 3", "ended by SIGSEGV", "hang in read, ended at the bound of 5 s":
// how a run ended, for people.
std::string describe_end(const struct run_result *r, double bound, uint64_t baseline_bytes);

// The runs far from their peers' time, each with why.
struct odd_run {
	const struct run_result *r;
	std::string why;
};
std::vector<struct odd_run> odd_runs(const struct hunt_state *h);

// The exit status of the hunt: 1 for any fault, 0 when all were tested and
// passed, else 2.
int hunt_status(const struct hunt_state *h);

// Writes "brivet-hunt: 'what': " and the error's text as one line.
void hunt_failure(const char *what, int error);

// Writes text to fd whole, retrying short writes. 0, or -1 with errno.
int write_all(int fd, const std::string &text);

#endif
