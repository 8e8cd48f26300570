// SPDX-License-Identifier: ISC
// brivet-run -a, inside the signalling child: every process of the
// command's tree, each pinned by a pidfd as it is first seen, and every
// thread of each that does not block the signal, in turn.
#ifndef BRIVET_RUNNER_TREE_H
#define BRIVET_RUNNER_TREE_H

#include "request.h"
#include "timing.h"
#include "verdict.h"

struct tree_run {
	const struct run_request *r;
	pid_t command;
	int pidfd;        // the command's; the tree does not close it
	const int *ended; // set by sleep once the command has ended
	interval_sleep sleep;
	void *context;
	void (*failed)(void *context, int error);        // a send failed
	void (*command_sent)(void *context, int64_t at); // a send to the command, when
	// A second has passed and no process of the tree catches the signal.
	void (*still_waiting)(void *context);
	// A stop signal sent while a process caught it stopped it all the
	// same, and it was continued; command: that process was the command.
	void (*stop_continued)(void *context, int command);
	struct verdict *v;
};

// Signals the tree until the command ends, then fills v's totals and the
// reports (v->processes of them), which tree_reports hands out.
void tree_signal(struct tree_run *t);
const struct process_report *tree_reports();

#endif
