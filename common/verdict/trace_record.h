// SPDX-License-Identifier: ISC
// --trace's record: what the tracer saw, the calls each signal cut short,
// where, and whether the program saw EINTR, as it comes from the
// signalling child; and the lines and JSON that say it.
#ifndef BRIVET_TRACE_RECORD_H
#define BRIVET_TRACE_RECORD_H

#include "proc.h"

#include <cstddef>
#include <cstdint>

// Whether the program saw EINTR from a call cut short: the kernel decides
// by the restart code and the handler's SA_RESTART.
enum trace_seen : int32_t {
	seen_no = 0,      // restarted, or no handler ran
	seen_yes = 1,     // the call returned EINTR to the program
	seen_unknown = 2, // the trace could not tell
};

constexpr size_t trace_calls_max = 64;
constexpr size_t trace_sites_max = 32;
constexpr size_t trace_last_max = 4;
constexpr size_t trace_frames_max = 8;
constexpr size_t trace_frame_size = 192;

// The counts of one system call, or of one site.
struct trace_counts {
	uint64_t cut;       // signals that cut it short
	uint64_t eintr;     // of those, the program saw EINTR
	uint64_t restarted; // the kernel restarted it, unseen
	uint64_t unknown;
};

struct trace_call {
	int32_t nr;
	int32_t unused;
	struct trace_counts counts;
};

// A stack, innermost frame first: "read (libc.so.6+0x10a2d)",
// "careless_read+0x1c (probe.c:8)".
struct trace_stack {
	uint32_t frames;
	int32_t site; // the frame that names the site: the innermost outside the C library
	char frame[trace_frames_max][trace_frame_size];
};

// A site: where the program made a call that signals cut short.
struct trace_site {
	int32_t nr;
	int32_t line;                    // 0 without one
	char function[trace_frame_size]; // "careless_read+0x1c", or "prog+0x2f10"
	char file[trace_frame_size];     // "probe.c", or "" without debug information
	struct trace_counts counts;      // of the stops unwound here
	struct trace_stack stack;        // the first seen
};

// A site where the looks found a thread asleep in a call, whether or not
// a signal cut one short there: the calls a signal could have.
struct trace_blocked {
	int32_t nr;
	int32_t line;
	uint64_t looks;
	char function[trace_frame_size];
	char file[trace_frame_size];
};

// One of the last calls cut short before the command's end.
struct trace_cut {
	uint64_t seq; // 1 for the first cut short; 0 for none
	int32_t nr;
	int32_t tid;
	int32_t seen;             // trace_seen
	int32_t site;             // index into the sites, -1 where not unwound
	int64_t at_usecs;         // from the command's start
	struct trace_stack stack; // frames 0 where not unwound
};

// The calls cut short in one process (under -a, each of the tree's).
constexpr size_t trace_processes_max = 32;
constexpr size_t trace_process_calls_max = 8;
struct trace_process {
	int32_t pid;
	uint32_t calls;
	uint64_t calls_beyond; // cut short in calls past its table
	char name[comm_size];  // as it was at its first call cut short, or its last exec
	struct trace_call call[trace_process_calls_max];
};

// The calls cut short in one thread, all calls together.
constexpr size_t trace_threads_max = 64;
struct trace_thread {
	int32_t tid;
	int32_t pid; // its process
	struct trace_counts counts;
};

// -a: a process of the tree that failed, its status not 0 or a signal.
constexpr size_t trace_ends_max = 16;
struct trace_end {
	int32_t pid;
	int32_t status; // its wait status
	char name[comm_size];
};

// What the trace found, from the seize to the command's end. It follows
// the verdict (and -a's reports) through the verdict channel.
struct trace_summary {
	uint32_t size;         // sizeof (struct trace_summary)
	int32_t status;        // the command's wait status, where ended
	int ended;             // the tracer saw the command's end
	uint64_t stops;        // brivet's signals that stopped a thread at delivery
	uint64_t cut;          // of those, while a call was under way and cut short
	uint64_t passed;       // other signals, passed on unchanged
	uint64_t unwound;      // stops whose stack was read
	int64_t end_usecs;     // from the command's start to its end
	uint64_t calls_beyond; // cut short in calls past the table
	uint32_t calls;
	uint32_t sites;
	uint64_t sites_beyond; // unwound stops at sites past the table
	struct trace_call call[trace_calls_max];
	struct trace_site site[trace_sites_max];
	struct trace_cut last[trace_last_max]; // a ring, by seq
	uint32_t processes;                    // with calls cut short
	uint64_t processes_beyond;             // calls cut short in processes past the table
	struct trace_process process[trace_processes_max];
	uint32_t threads;        // with calls cut short, as each ended
	uint64_t threads_beyond; // calls cut short in threads past the table
	struct trace_thread thread[trace_threads_max];
	uint32_t ends;        // -a: processes that failed
	uint64_t ends_beyond; // and those past the table
	struct trace_end end[trace_ends_max];
	// --only: the signals aimed at the site, and where they landed.
	int32_t aimed; // 1 under --only
	int32_t unused;
	uint64_t aim_looks;    // looks at the command's threads
	uint64_t aim_cut;      // calls at the site cut short
	uint64_t aim_missed;   // landed elsewhere, and delivered
	uint64_t aim_withheld; // landed in a call elsewhere that the kernel restarts: withheld
	// Where the looks (one a millisecond at most) found a thread asleep.
	uint32_t blocked_sites;
	int32_t unused2;
	uint64_t blocked_beyond;
	struct trace_blocked blocked[trace_sites_max];
};

// -v: the counts by call and the sites, at most ten lines and the rest
// counted; and with a command that failed (status not 0, or a signal),
// verbose or not, the last calls cut short before its end, or with
// every_end whatever its end (brivet-hunt judges a run that exits 0 by
// its output). who: the command as the lines show it. The length written.
int trace_lines(const struct trace_summary *s, int verbose, int every_end, const char *who,
		char *text, size_t size);

// --json: the trace's fields, ",\n  \"calls\": ..." up to its last, as one
// piece of text to put in the verdict's object; empty without a trace.
// Not for the signalling child: it takes the heap.
void trace_json_fields(const struct trace_summary *s, char *text, size_t size);
constexpr size_t trace_json_size = size_t{256} * 1024;

#endif
