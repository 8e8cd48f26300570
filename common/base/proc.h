// SPDX-License-Identifier: ISC
// Reading /proc: a status file, parsed once for every caller, and the
// fields of a stat line. No heap: the signalling child reads them between
// sends.
#ifndef BRIVET_PROC_H
#define BRIVET_PROC_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The size of a process's name in /proc, '\0' included.
constexpr size_t comm_size = 16;

// 1 when /proc is mounted for this process's PID namespace, which the
// checks of the command's signal state need.
int proc_usable();

// What a status file (/proc/PID/status, or a thread's) says that matters
// here.
struct proc_status {
	char name[comm_size]; // Name, with the kernel's escapes undone
	pid_t ppid;           // PPid; -1 where the file had none
	uint64_t pending;     // to the process (ShdPnd) or this thread (SigPnd)
	uint64_t blocked;     // SigBlk
	uint64_t ignored;     // SigIgn
	uint64_t caught;      // SigCgt
	char state;           // R, S, D, ...
};

// 1 when signal is in a mask of a status file.
int signal_in(uint64_t mask, int signal);

// Reads the whole status file open on fd, from its start: the kernel makes
// it anew when it is read from the start. A line longer than the buffer
// (a long Groups line) is skipped; no field read here is one. 0, or -1.
int proc_status_read(int fd, struct proc_status *s);

// The same for the file at path, relative to dir (or AT_FDCWD), opened and
// closed here.
int proc_status_at(int dir, const char *path, struct proc_status *s);

// Calls each for every entry of the directory open on dir_fd that is an id
// (a task directory's threads, /proc's processes), with the id and the
// entry's name, from the directory's start; each returns nonzero to stop.
// 0 once every entry was seen, 1 when each stopped it, -1 when the
// directory could not be read.
int proc_each_id(int dir_fd, int (*each)(void *context, pid_t id, const char *entry),
		 void *context);

// Paths of /proc, built without stdio (the signalling child builds them):
// before, the id in decimal, then after ("/proc/", pid, "/status"), or
// before, a name and after ("TID" read from a task directory).
// Calls each for every id in a children file (/proc/PID/task/TID/children)
// opened at path below dir (AT_FDCWD for an absolute path), in order, the
// file read whole however long; each returns nonzero to stop. 0, or -1
// with errno set when the file could not be opened or read.
int proc_children_each(int dir, const char *path, int (*each)(void *context, pid_t child),
		       void *context);

void path_of(char *out, size_t size, const char *before, int64_t id, const char *after);
void path_named(char *out, size_t size, const char *before, const char *name, const char *after);

// The fields of a stat line, as proc(5) numbers them.
enum {
	stat_state = 3,
	stat_ppid = 4,
	stat_flags = 9,
	stat_threads = 20,
	stat_start_time = 22,
};

// Reads the file open on fd anew from its start into text, at most size - 1
// bytes, and ends it with '\0'. Its length, or -1 when nothing was read.
ssize_t proc_text(int fd, char *text, size_t size);

// Where field (stat_state or later) starts in the stat line text, or
// nullptr. The name before it stands in parentheses and may hold spaces
// and ')' itself, so the fields are counted from the last ')'.
const char *proc_stat_field(const char *text, int field);

// That field of the stat file open on fd as a number; -1 when unread.
int64_t proc_stat_number(int fd, int field);

#endif
