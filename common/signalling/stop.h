// SPDX-License-Identifier: ISC
// STOP: the stop-and-continue cycle, which every program meets, with or
// without a handler. The signalling child stops the command, waits until
// every one of its threads has stopped, and continues it; a stop that the
// child, ending, left in place is undone by brivet-run's guard process, or
// by brivet-run -s (brivet-hunt's keeper) itself.
#ifndef BRIVET_STOP_H
#define BRIVET_STOP_H

#include "timing.h"
#include "verdict.h"

#include <sys/types.h>

// A page shared by brivet-run -s and its signalling child, mapped before
// the fork; the command's exec drops it. nullptr with errno when none can
// be mapped.
struct stop_guard *stop_guard_create();

// brivet-run -s, before the command and the signalling child are forked:
// the channel on which the child will hand the guard process a pidfd on
// each process of the tree before its first stop. The guard process's
// end (close-on-exec), or -1 with errno set; the child's end stays in the
// page, for stop_guard_kept.
int stop_guard_channel(struct stop_guard *guard);

// The descriptor the signalling child must keep for the guard process;
// -1 when there is none (guard nullptr, or brivet-hunt's keeper).
int stop_guard_kept(const struct stop_guard *guard);

// brivet-run -s, once the command and the child are forked: starts the
// guard process, a child of this one in a session of its own, so that a
// kill of brivet-run's process group does not reach it. It holds pidfds
// on the command and the child, and no stream of the run, nor the
// terminal. When the child ends, however it ends, the guard continues the
// process the child had stopped and not yet continued, if any (pinned by
// a pidfd: never another that took its id), and ends. channel is the
// guard's end of stop_guard_channel's, closed here, as is the child's
// end in this process. 0, or -1 with errno set: there is no guard
// process, and stop_guard_watch undoes such a stop itself.
int stop_guard_spawn(struct stop_guard *guard, int channel, pid_t command, pid_t child);

// After the child is reaped: waits a little for the guard process to end,
// ends it if it has not, and reaps it.
void stop_guard_end(struct stop_guard *guard);

// The signalling child, before the first stop of a process of the tree
// below the command: hands the guard process a pidfd on it, pidfd, once.
// The number that the stop's mark names it by (stop_target::pinned); 0
// when there is no guard process to hand it to, and the stop goes ahead
// unpinned; -1 when the guard process cannot take it now (the channel is
// full), and the process is not to be stopped until it has.
int64_t stop_guard_pin(struct stop_guard *guard, int pidfd);

// brivet-run -s while the command runs: returns once the command has
// ended, without reaping it. If the signalling child ends first (its end
// of verdict_fd closes), a stop it made and had not undone is undone: by
// the guard process, waited for a little, and what it left here.
void stop_guard_watch(pid_t command, int verdict_fd, struct stop_guard *guard);

// The signalling child has died: the one process it had stopped, if any,
// is continued, by the command's parent (the caller). The command itself,
// or with -a another process of the tree, only once it is confirmed to be
// the same process (its start time), still stopped, and still below the
// command or the caller. Nothing else is ever continued.
void stop_guard_undo(struct stop_guard *guard, pid_t command);

// One process that the cycle stops and continues, with its /proc/PID/task
// directory open. send sends it a signal as the signalling child sends any
// (through the pidfd that pins it): 0, or -1 with errno, ESRCH once it is
// gone. -a would make one for each process of the tree.
struct stop_target {
	pid_t pid;
	int task_fd;
	int (*send)(void *context, int signal);
	void *context;
	uint64_t started;   // its start time, which the guard keeps; 0: the command
	int parent_in_tree; // -a, below the command: its parent is told of each stop
	uint64_t pinned;    // stop_guard_pin's number for it; 0: none, or the command
};

// The cycle until *ended is set (by sleep, which sleep_interval_with
// takes with context) or the target is gone: one interval, counted from
// the last continue, then one stop and its continue. Fills v's sent (the
// completed cycles), failed, first_error, name and stop. Returns 1 when a
// send found the process gone, else 0. No heap: it runs in the child.
int stop_cycles(uint32_t usecs, const struct stop_target *target, struct stop_guard *guard,
		interval_sleep sleep, void *context, const int *ended, struct verdict *v);

// -a: one stop and its continue of one process of the tree, counted in v
// as stop_cycles counts them (sent, failed, stop). 1 when it is gone. The
// child stops one process at a time: a process waiting on another (a vfork
// parent, say) is never held by that other's stop, and a child that dies
// leaves one process at most for the guard's undo.
int stop_one(const struct stop_target *target, struct stop_guard *guard, struct verdict *v);

// -a, after the last stop_one: v's median and the child's CPU.
void stop_done(struct verdict *v);

// The start time in the stat file open on stat_fd; 0 when unread.
uint64_t stop_start_time(int stat_fd);

#endif
