// SPDX-License-Identifier: ISC
// What a run is asked to be, as brivet-run's operands and options and
// brivet-hunt's runs give it.
#ifndef BRIVET_REQUEST_H
#define BRIVET_REQUEST_H

#include <cstdint>

// STOP's shared page of the stop not yet undone: the signalling child's.
struct stop_guard;

// What a run is asked to be: brivet-run's operands and options, and what
// brivet-hunt gives each of its runs.
struct run_choices {
	uint32_t usecs;
	int signal;
	char *const *command;
	int nowait;          // -n: signal from the start, whether or not it is caught
	int all;             // -a: every process of the command's tree, and every thread
	int verbose;         // -v: a summary line at the end, whatever the run tested
	const char *library; // -c: the library to preload, else nullptr
	int proc_unusable;   // /proc is not this PID namespace's (allowed only with -n)
	// STOP: where the signalling child marks a stop it has made and not
	// yet undone, so that brivet-run's guard process, or brivet-run -s
	// itself, undoes it if the child dies; may be nullptr.
	struct stop_guard *guard;
	int trace; // --trace: the signalling child traces the command
	// --only SITE (with --trace): signals only while a thread sleeps in a
	// call at SITE (aim.h); nullptr for none.
	const char *only;
};

// What to run and how, as run_request_make builds it from the choices.
struct run_request {
	uint32_t usecs;
	int signal;
	// The command is to catch the signal with a handler of its own: the
	// first send waits until one is seen, and the checks count a signal
	// not caught, or blocked. 0 with -n, where it may take the signal with
	// sigwait, or not at all.
	int expect_handler;
	int check_state;     // the checks read its signal state in /proc
	int verbose;         // -v
	const char *library; // -c: the library to preload, else nullptr
	char *const *command;
	struct stop_guard *guard; // STOP, as in run_choices
	int all;                  // -a
	int trace;                // --trace
	const char *only;         // --only SITE, else nullptr
};

// The one way both programs build a request.
inline struct run_request run_request_make(const struct run_choices *c)
{
	return {
	    .usecs = c->usecs,
	    .signal = c->signal,
	    .expect_handler = c->nowait ? 0 : 1,
	    .check_state = c->proc_unusable ? 0 : 1,
	    .verbose = c->verbose,
	    .library = c->library,
	    .command = c->command,
	    .guard = c->guard,
	    .all = c->all,
	    .trace = c->trace,
	    .only = c->only,
	};
}

#endif
