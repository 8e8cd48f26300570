// SPDX-License-Identifier: ISC
// brivet-run -a: the signalling child follows the command's tree. Every
// process is pinned by a pidfd when first seen, and taken in only once the
// parent it was found under is known to be still its parent and alive, so
// no signal reaches a process that was not, at that moment, part of the
// tree, however fast ids are reused. Each is treated as the command is
// without -a: signalled once it catches the signal, one signal an
// interval, to its threads in turn among those that do not block it, each
// through a pidfd that pins it, never by number. The table is fixed in
// size: no heap here.
#include "tree.h"
#include "proc.h"
#include "stop.h"
#include "system.h"
#include "units.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// About once a millisecond for a small tree; for a large one the walk's
// own CPU time sets the pace, so that it takes about a tenth of the time.
// Not its time on the clock: on a busy machine a walk that waited for a
// CPU would put off the next one by ten times the wait.
constexpr int64_t walk_min_usecs = 1000;
constexpr int64_t walk_cost_share = 10;
// The threads of one process that are signalled in turn: the rest that
// take the signal are counted as left out.
constexpr size_t threads_max = threads_turns_max;
// A schedstat line: three numbers.
constexpr size_t schedstat_size = 64;
constexpr int decimal = 10;
// See may_be_about_to_exec.
constexpr int64_t fork_exec_usecs = 2000;
// Descriptors the walk and the STOP cycle open and close again, at most
// at once: kept out of the table's budget, so that a walk never fails
// for want of one.
constexpr size_t descriptors_spare = 16;
// Room for a pidfd on every process of a full table and every thread of
// each in turns, beside the child's own few.
constexpr rlim_t descriptors_wanted = targets_max * (threads_max + 1) + descriptors_spare + 64;

struct target {
	pid_t pid;
	int pidfd; // -1 once it has ended
	int signalling;
	uint64_t armed; // the round its handler was seen: sends start after it
	char name[comm_size];
	int64_t seen_at;
	int64_t ran_at_seen; // its CPU time then, in ns; -1 if unknown
	int64_t ended_at;    // 0 while it lives
	uint64_t sent;
	uint64_t failed;
	uint64_t checks;
	uint64_t blocked;
	uint32_t threads;
	uint32_t tid_count; // threads in turns: they do not block the signal
	uint32_t next_tid;
	uint32_t left_out; // the most that took it and were left out of the turns
	pid_t tids[threads_max] = {};
	// A pidfd on each thread in turns but the main one, which the
	// process's pidfd reaches; -1 for none (no thread pidfds here).
	int tfds[threads_max];
	uint32_t took_count;
	pid_t took[threads_max];
	uint64_t started; // STOP: its start time, read at its first stop
	uint64_t pinned;  // STOP: the guard process's pin on it (stop_guard_pin); 0: none
	int stop_sent;    // a stop signal sent may yet stop it
};

struct target table[targets_max];
size_t used = 0;
uint64_t round = 0;
uint32_t walk_beyond = 0;
struct process_report reports[reports_max];
// Ended processes whose slots were taken for new ones, as one report.
struct process_report merged;
// STOP: the failed sends of every process so far.
uint64_t stop_failures = 0;
uint32_t merged_reached = 0;
// Thread pidfds and sends to one thread through a pidfd (Linux 6.9).
// Without them no thread is signalled by number: an id that a thread or
// process left may have been taken by the time the signal is sent. Each
// process then gets its signals process-directed, the thread the
// kernel's choice.
int by_thread = 0;
// The descriptors the table may hold, and those it holds: pidfds on
// processes (the command's is not the table's) and on threads.
size_t budget = 0;
size_t process_fds = 0;
size_t thread_fds = 0;
// Why the first process not followed was not (tree_beyond_why).
int beyond_why = tree_beyond_none;
int beyond_error = 0;

// This thread's CPU time: what a walk costs, which time spent waiting for
// a CPU on a busy machine is not.
int64_t cpu_usecs()
{
	timespec ts{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * usecs_per_sec + ts.tv_nsec / nsecs_per_usec;
}

int readable(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0;
}

// The time a process has run on a CPU, in ns (its schedstat's first
// field), or -1.
int64_t ran_nsecs(pid_t pid)
{
	char path[sizeof "/proc/2147483647/schedstat"];
	path_of(path, sizeof path, "/proc/", pid, "/schedstat");
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char buf[schedstat_size];
	const ssize_t n = proc_text(fd, buf, sizeof buf);
	close(fd);
	if (n <= 0 || buf[0] < '0' || buf[0] > '9')
		return -1;
	return static_cast<int64_t>(strtoll(buf, nullptr, decimal));
}

struct target *find_alive(pid_t pid)
{
	for (size_t i = 0; i < used; i++)
		if (table[i].pid == pid && table[i].pidfd >= 0)
			return &table[i];
	return nullptr;
}

void report_of(const struct target *p, int64_t now, struct process_report *out)
{
	*out = {};
	out->pid = p->pid;
	memcpy(out->name, p->name, sizeof out->name);
	out->sent = p->sent;
	out->failed = p->failed;
	out->lived_usecs = (p->ended_at != 0 ? p->ended_at : now) - p->seen_at;
	out->checks = p->checks;
	out->blocked = p->blocked;
	out->threads = p->threads;
	out->threads_reached = p->took_count;
	out->threads_left_out = p->left_out;
	out->count = 1;
	out->root = p == &table[0];
	// One that executed a program without the handler since may have been
	// signalled before.
	if (!p->signalling && p->sent == 0)
		out->why = process_caught_none;
	else if (p->sent == 0)
		out->why = process_ended_first;
	else if (mostly_blocked(p->blocked, p->checks))
		out->why = process_blocked;
	else
		out->why = process_signalled;
}

// A slot for a new process: a fresh one, else one whose process has ended,
// its figures folded into the merged report.
struct target *free_slot(int64_t now)
{
	if (used < targets_max)
		return &table[used++];
	for (size_t i = 1; i < used; i++) {
		if (table[i].pidfd >= 0)
			continue;
		struct process_report gone {};
		report_of(&table[i], now, &gone);
		merged.why = process_merged;
		merged.count++;
		merged.sent += gone.sent;
		merged.failed += gone.failed;
		merged.checks += gone.checks;
		merged.blocked += gone.blocked;
		merged.lived_usecs += gone.lived_usecs;
		merged.threads_left_out += gone.threads_left_out;
		if (gone.why == process_signalled)
			merged_reached++;
		return &table[i];
	}
	return nullptr;
}

// A process not followed, counted for this walk; the first reason is the
// one the report gives.
void not_followed(int why, int error)
{
	walk_beyond++;
	if (beyond_why == tree_beyond_none) {
		beyond_why = why;
		beyond_error = error;
	}
}

// An open of /proc that failed for a process still alive: ENOENT and
// ESRCH say it, or the thread, is ending.
int unreadable(int error)
{
	return error != ENOENT && error != ESRCH;
}

void close_threads(struct target *p)
{
	for (uint32_t i = 0; i < p->tid_count; i++)
		if (p->tfds[i] >= 0) {
			close(p->tfds[i]);
			p->tfds[i] = -1;
			thread_fds--;
		}
}

void end_target(struct target *p)
{
	p->ended_at = monotonic_usecs();
	close_threads(p);
	p->tid_count = 0;
	if (p != &table[0]) {
		close(p->pidfd);
		process_fds--;
	}
	p->pidfd = -1;
}

// A signal whose default action ends a process: see still_caught.
int fatal_by_default(int signal)
{
	return signal != SIGCHLD && signal != SIGURG && signal != SIGWINCH && signal != SIGCONT;
}

// A child found under parent: pinned first, then taken in only if the
// pidfd's process is still alive (so /proc showed that one), its parent is
// the one it was found under, and that parent is alive (so its id is still
// its own).
void consider(const struct tree_run *t, size_t parent, pid_t pid)
{
	if (pid <= 0 || find_alive(pid) != nullptr)
		return;
	const int64_t now = monotonic_usecs();
	if (process_fds + thread_fds >= budget) {
		not_followed(tree_beyond_descriptors, EMFILE);
		return;
	}
	const int fd = pidfd_open_id(pid);
	if (fd < 0) {
		if (errno == EMFILE || errno == ENFILE)
			not_followed(tree_beyond_descriptors, errno);
		else if (errno != ESRCH)
			not_followed(tree_beyond_unreadable, errno);
		return;
	}
	char path[sizeof "/proc/2147483647/status"];
	path_of(path, sizeof path, "/proc/", pid, "/status");
	struct proc_status f {};
	if (proc_status_at(AT_FDCWD, path, &f) != 0) {
		const int error = errno;
		if (unreadable(error) && !readable(fd))
			not_followed(tree_beyond_unreadable, error);
		close(fd);
		return;
	}
	if (f.ppid != table[parent].pid || readable(fd) || readable(table[parent].pidfd)) {
		close(fd);
		return;
	}
	struct target *p = free_slot(now);
	if (p == nullptr) {
		close(fd);
		not_followed(tree_beyond_table, 0);
		return;
	}
	*p = {};
	p->pid = pid;
	p->pidfd = fd;
	process_fds++;
	p->signalling = !t->r->expect_handler || t->r->signal == SIGSTOP;
	memcpy(p->name, f.name, sizeof p->name);
	p->seen_at = now;
	// Read only where may_be_about_to_exec will ask for it.
	p->ran_at_seen = !p->signalling && p != &table[0] && fatal_by_default(t->r->signal)
			     ? ran_nsecs(pid)
			     : -1;
}

// The ids in a children file, each handed to consider. 0, or the errno of
// a file that could not be opened for a thread still there.
int read_children(const struct tree_run *t, size_t parent, int dir, const char *path)
{
	struct found_under {
		const struct tree_run *t;
		size_t parent;
	} under = {t, parent};
	const int read = proc_children_each(
	    dir, path,
	    [](void *context, pid_t pid) -> int {
		    const auto *u = static_cast<const struct found_under *>(context);
		    consider(u->t, u->parent, pid);
		    return 0;
	    },
	    &under);
	return read != 0 && unreadable(errno) ? errno : 0;
}

// A child that a fork has just made catches the signal with the handler it
// inherited, and may be about to execute a program, which resets it: a
// signal that comes inside the exec, before the kernel shows the reset,
// ends it. With a signal that would, a new process is signalled only once
// it has been seen for fork_exec_usecs and has since either slept in a
// call (an exec does not) or run for fork_exec_usecs. Its own CPU time,
// not the clock's: on a busy machine an exec may wait for a CPU far
// longer than it runs.
int may_be_about_to_exec(const struct tree_run *t, const struct target *p, char state)
{
	if (p == &table[0] || !fatal_by_default(t->r->signal))
		return 0;
	if (monotonic_usecs() - p->seen_at < fork_exec_usecs)
		return 1;
	if (state == 'S' || p->ran_at_seen < 0)
		return 0;
	const int64_t ran = ran_nsecs(p->pid);
	return ran < 0 || (ran - p->ran_at_seen) / nsecs_per_usec < fork_exec_usecs;
}

// A stop signal sent while the process caught it stops it all the same
// when the handler is gone by its delivery (an exec, a reset, the signal
// blocked across both): brivet-run's own stop, continued. Until the
// process is seen stopped, one still pending, or under way in a thread
// that runs, may yet take hold. A stop from elsewhere in that time cannot
// be told apart.
void undo_own_stop(const struct tree_run *t, struct target *p, const struct proc_status *s)
{
	const int signal = t->r->signal;
	if (!p->stop_sent)
		return;
	if (s->state == 'T' && !signal_in(s->caught, signal)) {
		if (pidfd_signal(p->pidfd, SIGCONT) == 0)
			t->stop_continued(t->context, p == &table[0]);
		p->stop_sent = 0;
	} else if (!signal_in(s->pending, signal) && s->state != 'R') {
		p->stop_sent = 0;
	}
}

// What the threads of one process showed at a walk.
struct threads_seen {
	pid_t tids[threads_max]; // those that take the signal, up to threads_max
	uint32_t tid_count;
	uint32_t takers; // all that take it
	uint32_t threads;
	int unblocked;
	int children_error; // a children file could not be read: its errno
};

struct scan_request {
	const struct tree_run *t;
	size_t at;
	int dir;
	struct threads_seen *seen;
};

// Each thread of the process at table[at]: whether it blocks the signal,
// and the children it forked.
void scan_threads(const struct tree_run *t, size_t at, int dir, struct threads_seen *seen)
{
	struct scan_request q = {t, at, dir, seen};
	(void)proc_each_id(
	    dir,
	    [](void *context, pid_t tid, const char *entry) -> int {
		    const auto *r = static_cast<const struct scan_request *>(context);
		    struct threads_seen *found = r->seen;
		    found->threads++;
		    char name[sizeof "2147483647/children"];
		    struct proc_status thread {};
		    path_named(name, sizeof name, "", entry, "/status");
		    // An ended main thread, whose process lives on in the others,
		    // takes no signal.
		    if (proc_status_at(r->dir, name, &thread) == 0 &&
			!signal_in(thread.blocked, r->t->r->signal) && thread.state != 'Z' &&
			thread.state != 'X') {
			    found->unblocked = 1;
			    found->takers++;
			    if (found->tid_count < threads_max)
				    found->tids[found->tid_count++] = tid;
		    }
		    path_named(name, sizeof name, "", entry, "/children");
		    const int error = read_children(r->t, r->at, r->dir, name);
		    if (error != 0 && found->children_error == 0)
			    found->children_error = error;
		    return 0;
	    },
	    &q);
}

// Room for one more thread pidfd: the table's processes come first, so
// that as many as half the budget is always left for the pidfds of
// processes yet to be followed.
int thread_room()
{
	const size_t held = process_fds + thread_fds;
	const size_t processes_free = targets_max - 1 - process_fds;
	return held + 1 + std::min(processes_free, budget / 2) <= budget;
}

// A pidfd on thread tid of the process at p, whose task directory dir is
// known to be its own, or -1 (-2: no room for one). A thread's id, like a
// process's, is taken again once the thread has ended, so the pidfd
// opened by number is checked after the opening: the kernel finds tid in
// the process's task directory only while that id belongs to one of its
// threads. Then the thread the pidfd pins is that one, or one that has
// ended since the opening, which a send through it cannot reach (ESRCH):
// either way no other process's. The check before the opening would
// prove nothing.
int open_thread(int dir, pid_t tid)
{
	if (!thread_room())
		return -2;
	const int fd = pidfd_open_thread(tid);
	if (fd < 0)
		return errno == EMFILE || errno == ENFILE ? -2 : -1;
	char name[sizeof "2147483647"];
	path_of(name, sizeof name, "", tid, "");
	if (faccessat(dir, name, F_OK, 0) != 0) {
		close(fd);
		return -1;
	}
	thread_fds++;
	return fd;
}

// The threads in turns after a walk: those seen to take the signal, with
// pin a pidfd on each but the main one, kept from the last walk while it
// shows the thread alive, else opened anew. Those without room for one
// and those beyond threads_max are left out, and counted.
void take_threads(struct target *p, int dir, const struct threads_seen *seen, int pin)
{
	pid_t tids[threads_max] = {};
	int fds[threads_max] = {};
	uint32_t n = 0;
	uint32_t left_out = seen->takers - seen->tid_count;
	for (uint32_t i = 0; i < seen->tid_count; i++) {
		const pid_t tid = seen->tids[i];
		int fd = -1;
		for (uint32_t k = 0; pin && tid != p->pid && k < p->tid_count; k++)
			if (p->tids[k] == tid && p->tfds[k] >= 0) {
				// A thread pidfd turns readable when its thread ends;
				// the id seen now is then another thread's.
				if (!readable(p->tfds[k]))
					std::swap(fd, p->tfds[k]);
				break;
			}
		if (pin && tid != p->pid && fd < 0) {
			fd = open_thread(dir, tid);
			if (fd < 0) {
				left_out += fd == -2 ? 1 : 0;
				continue;
			}
		}
		tids[n] = tid;
		fds[n++] = fd;
	}
	close_threads(p);
	memcpy(p->tids, tids, n * sizeof tids[0]);
	memcpy(p->tfds, fds, n * sizeof fds[0]);
	p->tid_count = n;
	if (pin)
		p->left_out = std::max(p->left_out, left_out);
}

// One process: its threads, which of them do not block the signal, the
// children of each, and its own signal state.
void walk_one(const struct tree_run *t, size_t at)
{
	const int signal = t->r->signal;
	char path[sizeof "/proc/2147483647/task"];
	path_of(path, sizeof path, "/proc/", table[at].pid, "/task");
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		const int error = errno;
		if (readable(table[at].pidfd))
			end_target(&table[at]);
		else if (unreadable(error))
			// Its children are not seen: counted as one.
			not_followed(tree_beyond_unreadable, error);
		return;
	}
	struct proc_status process {};
	char name[sizeof "2147483647/status"];
	path_of(name, sizeof name, "", table[at].pid, "/status");
	const int have_process = proc_status_at(dir, name, &process) == 0;
	struct threads_seen seen {};
	scan_threads(t, at, dir, &seen);
	struct target *p = &table[at];
	// Read while the pidfd still named a live process: what was read is
	// its own, and so is the task directory.
	if (readable(p->pidfd)) {
		close(dir);
		end_target(p);
		return;
	}
	if (seen.children_error != 0)
		not_followed(tree_beyond_unreadable, seen.children_error);
	if (!have_process) {
		close(dir);
		return;
	}
	memcpy(p->name, process.name, sizeof p->name);
	undo_own_stop(t, p, &process);
	p->threads = std::max(p->threads, seen.threads);
	// STOP waits for no handler, and no check says what a stop meets.
	if (signal != SIGSTOP && !p->signalling) {
		if (signal_in(process.caught, signal) &&
		    !may_be_about_to_exec(t, p, process.state)) {
			p->signalling = 1;
			p->armed = round;
		}
	} else if (signal != SIGSTOP) {
		p->checks++;
		if (signal_in(process.pending, signal) || (t->r->expect_handler && !seen.unblocked))
			p->blocked++;
	}
	// Pidfds on threads only for a process that is signalled.
	take_threads(p, dir, &seen, by_thread && signal != SIGSTOP && p->signalling);
	close(dir);
}

void note_thread(struct target *p, pid_t tid)
{
	for (uint32_t i = 0; i < p->took_count; i++)
		if (p->took[i] == tid)
			return;
	if (p->took_count < threads_max)
		p->took[p->took_count++] = tid;
}

// A signal whose default action ends a process would end one that has
// executed another program since the last walk (a fork and exec, the
// commonest way a tree grows): the exec resets its handlers. For such a
// signal, each process but the command (which is treated as without -a)
// is seen to catch it just before each send, and waited for again if it
// no longer does.
int still_caught(const struct tree_run *t, struct target *p)
{
	const int signal = t->r->signal;
	// The command too for a stop signal, which would stop it for good.
	const int stops = signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
	if ((p == &table[0] && !stops) || !t->r->expect_handler || !fatal_by_default(signal))
		return 1;
	char path[sizeof "/proc/2147483647/status"];
	path_of(path, sizeof path, "/proc/", p->pid, "/status");
	struct proc_status f {};
	if (proc_status_at(AT_FDCWD, path, &f) == 0 && signal_in(f.caught, signal) &&
	    !readable(p->pidfd))
		return 1;
	if (readable(p->pidfd)) {
		end_target(p);
		return 0;
	}
	p->signalling = 0;
	return 0;
}

// One signal to one of its threads in turn, through a pidfd that pins
// it: the process's own for the main thread, the thread's for another.
// Never by number: between a check that the process lives and a tgkill,
// the process may end, be reaped, and its id go to another. A thread that
// has ended leaves the send to the process.
void send_one(const struct tree_run *t, struct target *p, int64_t *first)
{
	const int signal = t->r->signal;
	if (!still_caught(t, p))
		return;
	int sent = -1;
	// One thread that takes it, or none known, or no thread pidfds: the
	// kernel hands a signal sent to the process to such a thread.
	if (by_thread && p->tid_count > 1) {
		const uint32_t at = p->next_tid++ % p->tid_count;
		const pid_t tid = p->tids[at];
		sent = pidfd_signal_thread(tid == p->pid ? p->pidfd : p->tfds[at], signal);
		if (sent == 0)
			note_thread(p, tid);
		else if (errno == ESRCH)
			sent = pidfd_signal(p->pidfd, signal);
	} else {
		sent = pidfd_signal(p->pidfd, signal);
		if (sent == 0 && p->tid_count == 1)
			note_thread(p, p->tids[0]);
	}
	if (sent == 0) {
		p->sent++;
		p->stop_sent = signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
		const int64_t now = monotonic_usecs();
		if (*first < 0)
			*first = now;
		if (p == &table[0])
			t->command_sent(t->context, now);
	} else if (errno == ESRCH) {
		end_target(p);
	} else {
		p->failed++;
		t->failed(t->context, errno);
	}
}

int any_signalling()
{
	for (size_t i = 0; i < used; i++)
		if (table[i].signalling)
			return 1;
	return 0;
}

// One walk of every process followed; the time of the next, later as the
// walk costs more CPU.
int64_t walk_all(const struct tree_run *t, int64_t started, int *warned)
{
	const int64_t cpu = cpu_usecs();
	walk_beyond = 0;
	for (size_t i = 0; i < used; i++)
		if (table[i].pidfd >= 0)
			walk_one(t, i);
	t->v->beyond = std::max(t->v->beyond, walk_beyond);
	const int64_t after = monotonic_usecs();
	if (!*warned && after - started >= usecs_per_sec && !any_signalling()) {
		t->still_waiting(t->context);
		*warned = 1;
	}
	return after + std::max(walk_min_usecs, (cpu_usecs() - cpu) * walk_cost_share);
}

int send_stop(void *context, int signal)
{
	return pidfd_signal(static_cast<const struct target *>(context)->pidfd, signal);
}

// STOP: one stop and continue of one process, through its pidfd, its
// threads read in its task directory, opened while the pidfd shows it
// alive, so that the directory is its own. Its sends and failures are its
// own report's, which finish adds up.
void stop_target_once(const struct tree_run *t, struct target *p, int64_t *first)
{
	// The guard process holds a pidfd on each process before its first
	// stop, so that it can continue it, and no other, if brivet-run and
	// this child are killed together; the command's it has already.
	if (p != &table[0] && p->pinned == 0) {
		const int64_t pinned = stop_guard_pin(t->r->guard, p->pidfd);
		if (pinned < 0)
			return;
		p->pinned = static_cast<uint64_t>(pinned);
	}
	char path[sizeof "/proc/2147483647/task"];
	path_of(path, sizeof path, "/proc/", p->pid, "/task");
	const int task = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (task >= 0 && p->started == 0) {
		const int stat = openat(task, "../stat", O_RDONLY | O_CLOEXEC);
		if (stat >= 0) {
			p->started = stop_start_time(stat);
			close(stat);
		}
	}
	if (task < 0 || readable(p->pidfd)) {
		if (task >= 0)
			close(task);
		if (readable(p->pidfd))
			end_target(p);
		return;
	}
	const struct stop_target target = {
	    p->pid, task, send_stop, p, p == &table[0] ? 0 : p->started, p != &table[0], p->pinned};
	struct verdict *v = t->v;
	const uint64_t sent = v->sent;
	const uint64_t failed = v->failed;
	// The failures so far, so that first_error stays the first one's.
	v->failed = stop_failures;
	const int gone = stop_one(&target, t->r->guard, v);
	close(task);
	p->sent += v->sent - sent;
	p->failed += v->failed - stop_failures;
	stop_failures = v->failed;
	v->sent = sent;
	v->failed = failed;
	if (p->sent > 0 && *first < 0)
		*first = monotonic_usecs();
	if (gone)
		end_target(p);
}

void finish(const struct tree_run *t, int64_t started, int64_t first)
{
	const int64_t now = monotonic_usecs();
	struct verdict *v = t->v;
	v->all = 1;
	size_t n = 0;
	for (size_t i = 0; i < used; i++) {
		struct process_report *out = &reports[n++];
		report_of(&table[i], now, out);
		v->sent += out->sent;
		v->failed += out->failed;
		v->checks += out->checks;
		v->blocked += out->blocked;
		if (out->why == process_signalled)
			v->reached++;
		v->threads_left_out += out->threads_left_out;
		if (table[i].signalling)
			v->signalling = 1;
		if (table[i].pidfd >= 0)
			end_target(&table[i]);
	}
	if (merged.count > 0 && n < reports_max) {
		v->reached += merged_reached;
		v->sent += merged.sent;
		v->failed += merged.failed;
		v->threads_left_out += merged.threads_left_out;
		reports[n++] = merged;
	}
	v->beyond_why = beyond_why;
	v->beyond_error = beyond_error;
	v->unrotated = !by_thread && t->r->signal != SIGSTOP;
	v->processes = static_cast<uint32_t>(n);
	memcpy(v->name, table[0].name, sizeof v->name);
	v->first_usecs = first < 0 ? -1 : first - started;
}

// The descriptors this process has open, or a guess where /proc will not
// say.
size_t descriptors_open()
{
	constexpr size_t guess = 64;
	const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return guess;
	size_t n = 0;
	// Every entry but 0, which proc_each_id passes over, and with the
	// directory's own.
	const int read = proc_each_id(
	    dir,
	    [](void *context, pid_t /*fd*/, const char * /*entry*/) -> int {
		    (*static_cast<size_t *>(context))++;
		    return 0;
	    },
	    &n);
	close(dir);
	return read == 0 ? n : guess;
}

// One pidfd per process of the tree and per thread in turns: the default
// limit of 1024 would cut a large tree short. The table takes what the
// limit leaves, beside the descriptors open now and those a walk opens
// for a moment.
size_t descriptor_budget()
{
	struct rlimit limit {};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return 0;
	if (limit.rlim_cur < descriptors_wanted) {
		limit.rlim_cur = std::min(limit.rlim_max, descriptors_wanted);
		if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
			(void)getrlimit(RLIMIT_NOFILE, &limit);
	}
	const rlim_t taken = descriptors_open() + descriptors_spare;
	return limit.rlim_cur > taken ? static_cast<size_t>(limit.rlim_cur - taken) : 0;
}

// Whether this kernel has thread pidfds and sends to one thread through a
// pidfd: a pidfd on this thread, and signal 0, which delivers nothing,
// through it.
int thread_pidfds_usable()
{
	const int fd = pidfd_open_thread(static_cast<pid_t>(syscall(SYS_gettid)));
	if (fd < 0)
		return 0;
	const int sent = pidfd_signal_thread(fd, 0);
	close(fd);
	return sent == 0 ? 1 : 0;
}

} // namespace

void tree_signal(struct tree_run *t)
{
	budget = descriptor_budget();
	by_thread = thread_pidfds_usable();
	const int64_t started = monotonic_usecs();
	int64_t first = -1;
	used = 1;
	table[0] = {};
	table[0].pid = t->command;
	table[0].pidfd = t->pidfd;
	table[0].signalling = !t->r->expect_handler || t->r->signal == SIGSTOP;
	table[0].seen_at = started;
	int64_t next_walk = 0;
	int warned = 0;
	for (round = 1;; round++) {
		sleep_interval_with(static_cast<int32_t>(t->r->usecs), t->sleep, t->context);
		if (*t->ended)
			break;
		const int64_t now = monotonic_usecs();
		if (now >= next_walk)
			next_walk = walk_all(t, started, &warned);
		// STOP: each process in turn, one stopped at a time.
		for (size_t i = 0; i < used; i++) {
			struct target *p = &table[i];
			if (p->pidfd < 0 || !p->signalling || p->armed >= round)
				continue;
			if (t->r->signal == SIGSTOP)
				stop_target_once(t, p, &first);
			else
				send_one(t, p, &first);
		}
		if (table[0].pidfd < 0)
			break;
	}
	finish(t, started, first);
	if (t->r->signal == SIGSTOP)
		stop_done(t->v);
}

const struct process_report *tree_reports()
{
	return reports;
}
