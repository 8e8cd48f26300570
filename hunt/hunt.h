// SPDX-License-Identifier: ISC
// brivet-hunt: runs a command once without signals, then many times under
// brivet-run's signalling across intervals, and says what broke and where
// a run hung.
#ifndef BRIVET_HUNT_H
#define BRIVET_HUNT_H

#include "request.h"
#include "system.h"
#include "verdict.h"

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
	int json_lines = 0;     // --json-lines FILE, in json: an object a line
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
	// --shard I/N: only the runs whose index (from 0, across intervals and
	// repeats in order) is I-1 modulo N; 0 and 0 for every run.
	int shard_index = 0;
	int shard_count = 0;
	// --merge: command holds the shards' JSON files instead.
	int merge = 0;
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
	size_t index = 0;      // its place among the whole hunt's runs, from 0
	outcome what = outcome::pass;
	int status = -1; // the exit status, where there is one
	int signal = 0;  // the signal that ended it, where one did
	int dumped = 0;  // and it dumped core
	double seconds = 0;
	int have_verdict = 0;
	struct verdict v {};
	// -a: what the verdict's processes saw, cut by process_reports_fold.
	std::vector<struct process_report> processes;
	std::string syscall;    // a hang: where it sat
	std::string diagnosis;  // a hang: what /proc showed, as printed
	std::string samples;    // and as a JSON array of the threads sampled
	std::string err_tail;   // the end of its standard error, as bytes
	uint64_t err_bytes = 0; // all it wrote there
	std::string failure;    // brivet-hunt's own failure in this run, if any
	std::string survivors;  // what would not end, one a line
	// Its standard output, through a pipe: how much, its hash, its end.
	uint64_t out_bytes = 0;
	uint64_t out_hash = 0;
	std::string out_tail;
	int differs = 0; // compared, and not the baseline's output
	// --check: its exit status (-1 it did not exit: ended at the bound, or
	// by check_signal; -2 none) and the end of its standard error.
	int check_status = -2;
	int check_signal = 0;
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
	// The brivet-run the reproducing lines name: the one beside this
	// program, by its path where PATH finds another or none.
	std::string brivet_run = "brivet-run";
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
	// --stdin from a FIFO or a pipe, read once into a file of the hunt's
	// own that every run is fed from; else -1, and each run opens it.
	int stdin_fd = -1;
	// What was left mounted in a run's directory, which its removal
	// stayed out of: "PATH (the run at 10 us, run 1)".
	std::vector<std::string> left_mounted;
	struct run_result baseline;
	struct run_result baseline2; // the second, when outputs are compared
	int compared = 0;            // the two baselines' outputs agreed
	std::vector<struct run_result> runs;
	// --merge: how many shards, whether their baselines agreed, what the
	// report says of them, and each run's object as its shard wrote it.
	int merged = 0;
	int baselines_agree = 1;
	std::string merge_notes;
	std::vector<std::string> merged_json;
	// --trace: the replays of the first failing interval's sites.
	uint32_t replay_usecs = 0;
	std::vector<struct site_replay> replays;
	std::string phase; // the progress line's, "" for the runs
};

// --json: opened and its head written (0), or refused (-1, said); and its
// tail written and closed, a failure noted in json_failed.
int open_json(struct hunt_state *h);
void close_json(struct hunt_state *h);

// --merge: the whole hunt's report, JSON and exit status, from its
// shards' JSON files (h->o.command); 2 with a line where they are not the
// shards of one hunt, every one once.
int merge_shards(struct hunt_state *h);
// The report's lines on sharding: which shard this is and its share, or
// what was merged; "" for a whole hunt.
std::string shard_text(const struct hunt_state *h);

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
// tells it to end its run, and the one its report comes on; with
// --prepare or --check the run's directory, made by the hunt, and held
// open so that what a keeper that died left there is removed too.
struct keeper {
	pid_t pid = -1;
	int pidfd = -1;
	int control = -1;
	int report = -1;
	std::string data;
	std::string dir;
	int dir_fd = -1;
	int dir_error = 0; // why it could not be made
};
enum class run_end { ended, hang, stopped, failed };

// Notes the signal state the commands get; before any keeper starts.
void keeper_setup();
// Forks the keeper of run r, bounded at bound seconds. 0, or -1 with errno.
int keeper_start(const struct hunt_state *h, const struct run_result *r, double bound,
		 struct keeper *k);
// Reads what the report pipe holds: 1 at its end, else 0.
int keeper_read(struct keeper *k);
// Once the keeper has ended, however it ended: what its run left with
// this process is ended, its directory removed, the keeper reaped and its
// descriptors closed. Mounts left in the directory are named in
// h->left_mounted, for the run called name.
void keeper_end(struct hunt_state *h, struct keeper *k, const std::string &name);

// --stdin: a FIFO or a pipe, which gives its data once, is read whole now
// into an unlinked file under TMPDIR, waiting for its writer as long as
// no stop signal comes; anything else is opened by each run. h->stdin_fd
// is the open --stdin on entry. 0; 1 when a stop signal came; -1 once the
// failure is said.
int stdin_capture(struct hunt_state *h);

// Removes the directory held open by dir_fd and all it holds, never
// leaving its mount: what is mounted below it is left, with the
// directories above it, and named in *mounts. path names the directory
// where it was made; it is removed only while it is still dir_fd's.
void remove_run_directory(int dir_fd, const std::string &path, std::vector<std::string> *mounts);
// The report, into r's fields: how the run ended.
run_end keeper_result(const struct keeper *k, struct run_result *r);

// Ends every process below this one, or with sessions only the children
// of this process in those sessions and all below them, each through a
// confirmed pidfd, round after round until none is left or bound_usecs
// have passed; then names what is left in *survivors ("PID 'name'
// state"). Returns a failure of the sends, else "".
std::string end_descendants(const std::set<pid_t> *sessions, int64_t bound_usecs,
			    std::vector<std::string> *survivors);

// A hang's diagnosis: every process below root (the run's keeper), thread
// by thread, sampled a few times, the signalling child left out. text is
// what gets printed, then a NUL and the same as a JSON array, so that it
// comes from the keeper as the one string it always was (split by
// diagnosis_split); syscall names where it sat.
struct diagnosis {
	std::string text;
	std::string syscall;
};
struct diagnosis diagnose(pid_t root);
// Takes the JSON of the samples off the end of a run's diagnosis, into
// *samples ("" where there is none).
void diagnosis_split(std::string *diagnosis, std::string *samples);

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
std::string json_head(const struct hunt_state *h);
std::string json_baseline(const struct hunt_state *h);
std::string json_run(const struct hunt_state *h, const struct run_result &r, bool first);
std::string json_tail(const struct hunt_state *h);
// Writes to the report's output until a write fails; then drops the rest.
void report_write(struct hunt_state *h, const std::string &text);
// "  standard error: empty", or its last lines, indented, for a report.
std::string err_report(const std::string &tail);
// A --check that failed: its own standard error, as err_report gives it;
// "" where the check passed or there was none.
std::string check_report(const struct run_result &r);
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

// The xxh64 of a stream (seed 0), as it goes: what xxhsum -H64 prints for
// the same bytes. Started before the first bytes; stream_hash_end gives the
// hash and frees what start took, and is 0's hash of no bytes where the
// stream never started or its state could not be had.
struct stream_hash {
	struct XXH64_state_s *state;
};
void stream_hash_start(struct stream_hash *s);
void stream_hash_add(struct stream_hash *s, const char *data, size_t n);
uint64_t stream_hash_end(struct stream_hash *s);

// text quoted for a POSIX shell where it needs to be.
std::string shell_quote(const std::string &text);

// "exit 3", "ended by SIGSEGV", "hang in read, ended at the bound of 5 s":
// how a run ended, for people; an output that differs is held to the
// baseline's (nullptr for the baseline itself).
std::string describe_end(const struct run_result *r, double bound,
			 const struct run_result *baseline);

// Where run r's output first differs from the baseline's, counted from 0,
// as far as the ends kept of both tell: -1 where they do not hold it.
int64_t output_difference(const struct run_result &r, const struct run_result &baseline);

// The runs far from their peers' time, each with why: so many times
// faster than the baseline, or slower than the median at its interval. A
// run that failed anyway is not odd.
struct odd_run {
	const struct run_result *r;
	std::string why;
	double factor;
	bool faster;
};
std::vector<struct odd_run> odd_runs(const struct hunt_state *h);

// The exit status of the hunt: 2 when its report was lost or there was no
// baseline to hold the runs to, else 1 for any fault, 0 when all were
// tested and passed, else 2. The JSON's, but for a stop signal.
int hunt_status(const struct hunt_state *h);

// Writes "brivet-hunt: 'what': " and the error's text as one line.
void hunt_failure(const char *what, int error);

// Writes text to fd whole, retrying short writes. 0, or -1 with errno.
int write_all(int fd, const std::string &text);

#endif
