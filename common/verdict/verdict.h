// SPDX-License-Identifier: ISC
// What a run tested: the record the signalling child fills, the rule
// that judges it, and the lines that say it.
#ifndef BRIVET_VERDICT_H
#define BRIVET_VERDICT_H

#include "proc.h"
#include "request.h"
#include "text.h"
#include "units.h"

#include <cstddef>
#include <cstdint>

// How long a stop may take to take hold: a thread in an uninterruptible
// call does not stop until the call ends. Past it the stop is continued
// and counted as overrun.
constexpr int64_t stop_bound_usecs = 50000;

// How long a shutdown is signalled after a TERM, INT or HUP from outside
// (timeout, a terminal): then signalling stops, so that a shutdown that
// restarts a sleep each time a signal cuts it short still ends.
constexpr int64_t shutdown_grace_secs = 1;
constexpr int64_t shutdown_grace_usecs = shutdown_grace_secs * usecs_per_sec;

// The stop-and-continue cycle (signal STOP): the command is stopped, and
// continued as soon as every one of its threads has stopped.
struct stop_counts {
	uint64_t overran;      // stops not whole within the bound, continued anyway
	uint64_t left_alone;   // cycles skipped: found stopped by another
	uint64_t sleeping;     // completed cycles with a thread in a call (state S)
	int64_t median_usecs;  // from SIGSTOP sent to the stop seen whole; -1: none
	int64_t stopped_usecs; // from each SIGSTOP to its SIGCONT, summed
	int64_t cpu_usecs;     // the signalling child's own CPU, user and system
	uint64_t parent_told;  // -a: stops and continues whose SIGCHLD went to a parent in the tree
};

// What the signalling child saw, from the command's start to its end. It
// reaches brivet-run -s and brivet-hunt whole, through a pipe.
struct verdict {
	uint32_t size;        // sizeof (struct verdict): a shorter record is none
	int signalling;       // it began: the handler was seen, or none was expected
	int checked;          // the command's state could be read
	uint64_t sent;        // sends that succeeded
	uint64_t failed;      // sends that failed
	int first_error;      // errno of the first failed send
	uint64_t checks;      // checks of the command's state while signalling
	uint64_t blocked;     // of those, with the signal blocked or still pending
	int64_t ran_usecs;    // from the command's start to its end; -1: unknown
	int64_t first_usecs;  // from the handler seen to the first send; -1: none
	int preloaded;        // with -c: 1 when the library loaded, else 0
	int64_t handled;      // with -c: signals its handler took; -1: unknown
	char name[comm_size]; // the program running last (its Name in /proc)
	// What the checks found, beside blocked, each a count of checks:
	uint64_t uncaught;        // the signal not caught (never counted with -n)
	uint64_t discarded;       // its action to ignore it, and not blocked
	uint64_t uninterruptible; // pending while the thread was in state D
	uint64_t sleeping;        // the thread asleep in a call (state S)
	// With -c: signals that cut a system call short; -1: unknown.
	int64_t interrupted;
	int handler;               // with -c: the handler the checks saw (below)
	int64_t median_usecs;      // the median spacing of the sends; -1: too few
	struct stop_counts stop;   // STOP alone; sent is its completed cycles
	int all;                   // -a: the processes' reports follow the record
	uint32_t processes;        // -a: how many process_report records follow
	uint32_t reached;          // -a: processes really signalled (each as a run alone)
	uint32_t beyond;           // -a: processes not followed, at most at once
	uint32_t others;           // without -a: processes the command started, unsignalled
	int beyond_why;            // -a: why the first of them was not (tree_beyond_why)
	int beyond_error;          // -a: with tree_beyond_unreadable, the errno
	uint32_t threads_left_out; // -a: threads that take the signal, not in the turns
	int unrotated;             // -a: no thread pidfds here: signals went to each process
	// The TERM, INT or HUP from outside a second after which signalling
	// stopped, the command still running; 0: it did not stop.
	int stopped_by;
	int traced;         // --trace: a trace_summary follows the reports
	int aimed;          // --only: the signals were aimed at one site
	uint64_t aimed_cut; // --only: calls cut short there
};

// -a: why processes of the tree were not followed.
enum tree_beyond_why {
	tree_beyond_none = 0,
	tree_beyond_table = 1,       // the table was full
	tree_beyond_descriptors = 2, // no file descriptor left for a pidfd
	tree_beyond_unreadable = 3,  // /proc could not be read (beyond_error)
};

// What verdict::handler says: the library's alone, the command's own at
// some point, or not known.
enum { handler_unknown = 0, handler_preloaded = 1, handler_own = 2 };

// -a: why a process of the tree was not signalled.
enum process_why : int32_t {
	process_signalled = 0,
	process_caught_none = 1, // it never caught the signal
	process_blocked = 2,     // signalled, but blocked or pending at most checks
	process_ended_first = 3, // it caught the signal and ended before the first send
	process_merged = 4,      // ended processes folded into one, for room
};

// -a: what one process of the command's tree saw. brivet-run's child
// follows at most targets_max processes at a time.
constexpr size_t targets_max = 1024;
// The table's and one merged record of the processes that left it.
constexpr size_t reports_max = targets_max + 1;
struct process_report {
	int32_t pid;
	int32_t why; // process_why
	char name[comm_size];
	uint64_t sent; // sends that succeeded
	uint64_t failed;
	int64_t lived_usecs; // from when it was first seen to its end
	uint64_t checks;
	uint64_t blocked;
	uint32_t threads;         // the most it had at a check
	uint32_t threads_reached; // threads that were sent signals
	uint32_t count;           // process_merged: how many; else 1
	int32_t root;             // 1 for the command itself
	// The most threads that took the signal and were left out of the
	// turns at a check: beyond threads_turns_max, or no descriptor.
	uint32_t threads_left_out;
	uint32_t unused;
};

// -a: the threads of one process that are signalled in turn, at most.
constexpr size_t threads_turns_max = 64;

// -a -v: one line per process that lived longer than about one interval,
// grouped by name beyond about twenty; those that caught the signal
// first. The length written.
int process_lines(const struct run_request *r, const struct process_report *reports, size_t n,
		  char *lines, size_t size);

// -a: the reports cut to at most max records (2 or more) in place, for a
// record of the run that must stay small: first those -v shows, then the
// others, each in its order, the command first; what is left folded into
// one merged record at the end, as the child folds ended processes when
// its table is full. The number kept.
size_t process_reports_fold(const struct run_request *r, struct process_report *reports, size_t n,
			    size_t max);

// Blocked or still pending at most of the checks, and checks enough to
// tell: a signal that hardly reached a handler, in a run or, with -a, in
// one process of it.
int mostly_blocked(uint64_t blocked, uint64_t checks);

// What a run tested, decided from the verdict's counts by verdict_kind_of
// alone: the line the run ends with, brivet-run -s's status 125 and
// brivet-hunt's untested runs all follow from it.
enum verdict_kind {
	verdict_tested = 0,
	verdict_never_caught, // no signal sent: the command never caught it
	verdict_ended_first,  // no signal sent: it ended before the first
	verdict_blocked,      // blocked or pending at most checks (-a: in every process)
	verdict_discarded,    // the signal's action was to ignore it at most checks
	verdict_uncaught,     // not caught at most checks
	verdict_not_handled,  // -c: many sent and the library's handler took none
	verdict_not_met,      // --only: no call at the site was cut short
};
enum verdict_kind verdict_kind_of(const struct verdict *v);
// The kind as a word for programs: "no_signal" (either kind with none
// sent), "blocked", ...; "" for a run that tested.
const char *verdict_kind_word(enum verdict_kind kind);

// 1 when the run tested little or nothing: its kind is not verdict_tested.
int verdict_untested(const struct verdict *v);

// The line a run ends with: with -v always; otherwise only when it was
// untested or sends failed. Its length, 0 when there is none.
int verdict_line(const struct run_request *r, const struct verdict *v, char *line, size_t size);

#endif
