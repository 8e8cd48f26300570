// SPDX-License-Identifier: ISC
// --only SITE: the trace's signals aimed at the calls of one site. Each
// look reads, without stopping the thread, the call it sleeps in and
// where it made it (/proc/PID/task/TID/syscall) and one word of its
// stack (process_vm_readv); a send follows only where they match a
// signature learned for the site. No heap beyond libdw's.
#ifndef BRIVET_AIM_H
#define BRIVET_AIM_H

#include <cstdint>
#include <sys/types.h>

// The site as the trace names sites: a function ("parse_header", or
// "parse_header(char*)" for C++), a function and offset
// ("parse_header+0x1c", or "prog+0x2f10" without symbols), or a file and
// line ("reader.c:57", a directory before it ignored). 1 when a frame so
// named is at it.
int site_matches(const char *site, const char *function, const char *file, int line);

// The run's site and its command, before the first look; site nullptr:
// none, the looks only note where the threads sleep.
void aim_start(const char *site, pid_t command);
int aim_active();
// The command executed: its signatures are of a program gone.
void aim_forget();

// The sites the looks found a thread asleep at, the table's size, and
// those past it: --trace's coverage, the calls a signal could have cut
// short there.
struct aim_blocked {
	long nr;
	int line;
	uint64_t looks;
	const char *function;
	const char *file;
};
size_t aim_blocked_count(uint64_t *beyond);
struct aim_blocked aim_blocked_at(size_t i);

// A thread of the command asleep in a call: 1 with the call, the address
// it was made from and the stack pointer; 0 where it is in none (running,
// or blocked outside a call).
int aim_sleeping(pid_t tid, long *nr, uint64_t *pc, uint64_t *sp);

// Whether the call nr made at pc, with the stack at sp, in a thread asleep
// or stopped, is at the site: 1, 0, or -1 where the stack could not tell.
// A signature (the call, pc, and the return address at its offset above
// sp) answers once it is learned; the first of each is learned by
// unwinding the thread from pc and sp alone.
int aim_classify(pid_t tid, long nr, uint64_t pc, uint64_t sp);

// A look at a thread asleep, counted at its site among the blocked ones.
void aim_note(pid_t tid, long nr, uint64_t pc, uint64_t sp);

#endif
