// SPDX-License-Identifier: ISC
// STOP: each interval the signalling child stops the command, looks at
// every thread's state until all have stopped, and continues it. A program
// with no handler meets EINTR this way from epoll_wait, from sockets with
// timeouts and more, as it does after ^Z and fg or a debugger's attach.
#include "stop.h"
#include "proc.h"
#include "system.h"
#include "units.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The child stops one process at a time, so that a child that dies
// leaves at most one stopped, and its undo has one process to confirm.
// The mark costs no system call: the guard process reads it only once the
// child has ended.
struct stop_guard {
	pid_t stopped;    // the process stopped and not yet continued; 0: none
	uint64_t started; // its start time (/proc/PID/stat), to tell it from an id reused
	uint64_t pinned;  // the number of the guard process's pidfd on it; 0: none
	int channel;      // the child's end of the channel to the guard process; -1: none
	pid_t process;    // the guard process, brivet-run's child; 0: none
};

namespace {

constexpr int decimal = 10;
// "TID (comm) S": the state letter lies within this, whatever the name.
constexpr size_t stat_head = 64;
// Between looks at a stop not yet whole: short at first, where most take
// hold, longer as it drags on, so that a slow one costs little.
constexpr int64_t look_min_usecs = 10;
constexpr int64_t look_max_usecs = 1000;
// Threads seen stopped in this cycle stay stopped until the continue, so
// they are not read again; past this many, they are.
constexpr size_t seen_max = 256;
// Threads whose stat files stay open from cycle to cycle, so that a look
// is one read a thread; a command with more is read through its task
// directory at every look.
constexpr size_t files_max = 64;
// A whole /proc/PID/stat line is well under this.
constexpr size_t stat_size = 1024;
// Without a pidfd, how often brivet-run -s looks for the command's end.
constexpr int exit_look_ms = 10;

// The median stop, from a histogram: 1 us steps below fine_usecs, then
// coarse_step up to the bound.
constexpr int64_t fine_usecs = 1024;
constexpr int64_t coarse_step = 64;
constexpr size_t buckets = fine_usecs + (stop_bound_usecs - fine_usecs) / coarse_step + 1;

struct tally {
	uint32_t histogram[buckets];
	uint64_t count;
};

// The child's one tally, from cycle to cycle, of every process it stops.
struct tally stops_seen;

size_t bucket_of(int64_t usecs)
{
	if (usecs < fine_usecs)
		return static_cast<size_t>(std::max<int64_t>(usecs, 0));
	return std::min(buckets - 1,
			static_cast<size_t>(fine_usecs + (usecs - fine_usecs) / coarse_step));
}

int64_t bucket_usecs(size_t bucket)
{
	const auto b = static_cast<int64_t>(bucket);
	return b < fine_usecs ? b : fine_usecs + (b - fine_usecs) * coarse_step + coarse_step / 2;
}

int64_t median(const struct tally *t)
{
	if (t->count == 0)
		return -1;
	uint64_t below = 0;
	for (size_t b = 0; b < buckets; b++) {
		below += t->histogram[b];
		if (below * 2 >= t->count)
			return bucket_usecs(b);
	}
	return bucket_usecs(buckets - 1);
}

void pause_usecs(int64_t usecs)
{
	timespec ts = {0, static_cast<long>(usecs) * nsecs_per_usec};
	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
	}
}

// The start time and the pin first: once the id shows, they are the id's.
void guard_set(struct stop_guard *guard, pid_t pid, uint64_t started, uint64_t pinned)
{
	if (guard == nullptr)
		return;
	if (pid != 0) {
		__atomic_store_n(&guard->started, started, __ATOMIC_SEQ_CST);
		__atomic_store_n(&guard->pinned, pinned, __ATOMIC_SEQ_CST);
	}
	__atomic_store_n(&guard->stopped, pid, __ATOMIC_SEQ_CST);
}

// What one look at every thread of the process found.
struct look {
	int live;     // neither ended nor a zombie (an ended main thread stays one)
	int stopped;  // of those, stopped (T)
	int traced;   // in a tracer's stop (t)
	int sleeping; // in an interruptible call (S)
};

struct seen {
	pid_t tids[seen_max];
	size_t count;
};

int seen_has(const struct seen *s, pid_t tid)
{
	return std::find(s->tids, s->tids + s->count, tid) != s->tids + s->count;
}

// The state letter in a stat file open on fd, read anew from its start,
// and the name where name is not nullptr; 0 when the thread is gone.
char state_in(int fd, char *name, size_t size)
{
	char text[stat_head + 1];
	if (proc_text(fd, text, sizeof text) < 0)
		return 0;
	// The name may hold anything, ")" included; what follows it is numbers.
	const char *open = strchr(text, '(');
	const char *close = strrchr(text, ')');
	const char *state = proc_stat_field(text, stat_state);
	if (open == nullptr || close == nullptr || close < open || state == nullptr)
		return 0;
	if (name != nullptr && size > 0) {
		const size_t length = std::min(static_cast<size_t>(close - open - 1), size - 1);
		memcpy(name, open + 1, length);
		name[length] = '\0';
	}
	return *state;
}

// The state letter of one thread, from TID/stat, and its name where name
// is not nullptr; 0 when it is gone.
char thread_state(int task_fd, const char *tid, char *name, size_t size)
{
	char path[sizeof "2147483647/stat"];
	path_named(path, sizeof path, "", tid, "/stat");
	const int fd = openat(task_fd, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	const char state = state_in(fd, name, size);
	close(fd);
	return state;
}

// The command's threads with their stat files open. They hold while the
// number of threads is what it was and every file still reads: a thread
// that came must raise the number, unless one went at the same time,
// whose file then fails.
struct thread_files {
	int count_fd; // /proc/PID/stat
	long threads; // the number of threads as the files were opened
	size_t count;
	pid_t tids[files_max];
	int fds[files_max];
	int usable;
};

long thread_count(int fd)
{
	return static_cast<long>(proc_stat_number(fd, stat_threads));
}

void files_close(struct thread_files *f)
{
	for (size_t i = 0; i < f->count; i++)
		close(f->fds[i]);
	f->count = 0;
	f->usable = 0;
}

// Counts one thread in state in *l; one found stopped joins seen.
void count_state(pid_t tid, char state, struct seen *seen, struct look *l)
{
	if (state == 0 || state == 'Z' || state == 'X')
		return;
	l->live++;
	if (state == 'T') {
		l->stopped++;
		if (seen != nullptr && seen->count < seen_max)
			seen->tids[seen->count++] = tid;
	} else if (state == 't') {
		l->traced++;
	} else if (state == 'S') {
		l->sleeping++;
	}
}

struct look_request {
	const struct stop_target *t;
	struct seen *seen;
	struct look *l;
	char *name;
	size_t size;
};

// Every thread of the target's, through its task directory; those in seen
// count as stopped without a read. name, where not nullptr, gets the main
// thread's. 0, or -1 when the directory cannot be read.
// NOLINTNEXTLINE(readability-non-const-parameter) ; name is written through q
int look_at_threads(const struct stop_target *t, struct seen *seen, struct look *l, char *name,
		    size_t size)
{
	*l = {};
	struct look_request q = {t, seen, l, name, size};
	return proc_each_id(
	    t->task_fd,
	    [](void *context, pid_t tid, const char *entry) -> int {
		    auto *r = static_cast<struct look_request *>(context);
		    if (r->seen != nullptr && seen_has(r->seen, tid)) {
			    r->l->live++;
			    r->l->stopped++;
			    return 0;
		    }
		    count_state(tid,
				thread_state(r->t->task_fd, entry,
					     tid == r->t->pid ? r->name : nullptr, r->size),
				r->seen, r->l);
		    return 0;
	    },
	    &q);
}

struct open_request {
	int task_fd;
	struct thread_files *f;
	int overflow;
};

// Opens the stat file of every thread; the files are usable only when all
// of them were opened and the count did not change meanwhile.
void files_open(const struct stop_target *t, struct thread_files *f)
{
	files_close(f);
	f->threads = thread_count(f->count_fd);
	struct open_request q = {t->task_fd, f, 0};
	const int listed = proc_each_id(
	    t->task_fd,
	    [](void *context, pid_t tid, const char *entry) -> int {
		    auto *r = static_cast<struct open_request *>(context);
		    if (r->f->count == files_max) {
			    r->overflow = 1;
			    return 0;
		    }
		    char path[sizeof "2147483647/stat"];
		    path_named(path, sizeof path, "", entry, "/stat");
		    const int fd = openat(r->task_fd, path, O_RDONLY | O_CLOEXEC);
		    if (fd < 0) {
			    r->overflow = 1;
			    return 0;
		    }
		    r->f->tids[r->f->count] = tid;
		    r->f->fds[r->f->count++] = fd;
		    return 0;
	    },
	    &q);
	if (listed != 0 || q.overflow || f->threads != static_cast<long>(f->count))
		files_close(f);
	else
		f->usable = 1;
}

// A look through the open files: 0, or -1 when one no longer reads, a
// thread gone, and the files must be made anew.
int look_in_files(const struct stop_target *t, const struct thread_files *f, struct seen *seen,
		  struct look *l, char *name, size_t size)
{
	*l = {};
	for (size_t i = 0; i < f->count; i++) {
		const pid_t tid = f->tids[i];
		if (seen != nullptr && seen_has(seen, tid)) {
			l->live++;
			l->stopped++;
			continue;
		}
		const char state = state_in(f->fds[i], tid == t->pid ? name : nullptr, size);
		if (state == 0)
			return -1;
		count_state(tid, state, seen, l);
	}
	return 0;
}

// One look at every thread: through the open files while they hold, else
// through the task directory.
int look_once(const struct stop_target *t, struct thread_files *f, struct seen *seen,
	      struct look *l, char *name, size_t size)
{
	if (f->usable && look_in_files(t, f, seen, l, name, size) == 0)
		return 0;
	files_close(f);
	return look_at_threads(t, seen, l, name, size);
}

// 0 when sent; 1 when the process is gone; -1 when the send failed, counted.
int send(const struct stop_target *t, int signal, struct verdict *v)
{
	if (t->send(t->context, signal) == 0)
		return 0;
	if (errno == ESRCH)
		return 1;
	if (v->failed++ == 0)
		v->first_error = errno;
	return -1;
}

// send, counting what the kernel tells the parent of each stop and
// continue (SIGCHLD, and a wait with WUNTRACED or WCONTINUED returns)
// where that parent is in the tree.
int send_told(const struct stop_target *t, int signal, struct verdict *v)
{
	const int sent = send(t, signal, v);
	if (sent == 0 && t->parent_in_tree)
		v->stop.parent_told++;
	return sent;
}

// One stop and its continue. 1 when the process is gone.
int stop_cycle(const struct stop_target *t, struct thread_files *f, struct stop_guard *guard,
	       struct tally *tally, struct verdict *v)
{
	// A thread that came since shows in the count, or one that went
	// fails its read, and the files are made anew.
	if (f->usable && thread_count(f->count_fd) != f->threads)
		files_close(f);
	if (!f->usable && f->count_fd >= 0)
		files_open(t, f);
	struct look before {};
	if (look_once(t, f, nullptr, &before, v->name, sizeof v->name) != 0 || before.live == 0)
		return 1;
	// Stopped by someone else (the command itself, ^Z, a debugger): a
	// continue here would undo their stop.
	if (before.stopped > 0 || before.traced > 0) {
		v->stop.left_alone++;
		return 0;
	}
	// Marked first, so that no moment exists with the stop made and unmarked.
	guard_set(guard, t->pid, t->started, t->pinned);
	const int stopped = send_told(t, SIGSTOP, v);
	if (stopped != 0) {
		guard_set(guard, 0, 0, 0);
		return stopped > 0 ? 1 : 0;
	}
	const int64_t sent_at = monotonic_usecs();
	int64_t took = -1;
	int gone = 0;
	struct seen seen {};
	for (;;) {
		struct look l {};
		if (look_once(t, f, &seen, &l, nullptr, 0) != 0 || l.live == 0) {
			gone = 1;
			break;
		}
		const int64_t elapsed = monotonic_usecs() - sent_at;
		if (l.stopped == l.live) {
			took = elapsed;
			break;
		}
		if (elapsed >= stop_bound_usecs)
			break;
		pause_usecs(std::min(std::clamp(elapsed / 4, look_min_usecs, look_max_usecs),
				     stop_bound_usecs - elapsed));
	}
	const int continued = send_told(t, SIGCONT, v);
	v->stop.stopped_usecs += monotonic_usecs() - sent_at;
	guard_set(guard, 0, 0, 0);
	if (gone || continued > 0)
		return 1;
	if (took < 0) {
		v->stop.overran++;
		return 0;
	}
	v->sent++;
	tally->histogram[bucket_of(took)]++;
	tally->count++;
	if (before.sleeping > 0)
		v->stop.sleeping++;
	return 0;
}

int64_t cpu_usecs()
{
	struct rusage usage {};
	getrusage(RUSAGE_SELF, &usage);
	const auto usecs = [](const timeval &tv) {
		return static_cast<int64_t>(tv.tv_sec) * usecs_per_sec + tv.tv_usec;
	};
	return usecs(usage.ru_utime) + usecs(usage.ru_stime);
}

// Without a pidfd: whether the command has ended, left unreaped.
int exited(pid_t command)
{
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(command), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == command;
}

// What /proc/PID/stat says of a process: its state, parent and start
// time; 0 when it cannot be read.
int read_stat(pid_t pid, char *state, pid_t *parent, uint64_t *started)
{
	char path[sizeof "/proc/2147483647/stat"];
	path_of(path, sizeof path, "/proc/", pid, "/stat");
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char text[stat_size];
	const ssize_t n = proc_text(fd, text, sizeof text);
	close(fd);
	const char *state_at = n > 0 ? proc_stat_field(text, stat_state) : nullptr;
	const char *parent_at = n > 0 ? proc_stat_field(text, stat_ppid) : nullptr;
	if (state_at == nullptr || parent_at == nullptr)
		return 0;
	*state = *state_at;
	*parent = static_cast<pid_t>(strtol(parent_at, nullptr, decimal));
	if (started != nullptr) {
		const char *start = proc_stat_field(text, stat_start_time);
		*started = start != nullptr ? strtoull(start, nullptr, decimal) : 0;
	}
	return 1;
}

// Whether pid descends from command, or from this process, the command's
// parent, which may be the subreaper that adopts the tree's orphans.
int descends(pid_t pid, pid_t command)
{
	// Deeper than any real tree: a loop read while ids were reused ends.
	constexpr int depth_max = 4096;
	const pid_t self = getpid();
	pid_t at = pid;
	for (int depth = 0; depth < depth_max; depth++) {
		char state = 0;
		pid_t parent = 0;
		if (!read_stat(at, &state, &parent, nullptr) || parent <= 1)
			return 0;
		if (parent == command || parent == self)
			return 1;
		at = parent;
	}
	return 0;
}

} // namespace

void stop_guard_undo(struct stop_guard *guard, pid_t command)
{
	if (guard == nullptr)
		return;
	const uint64_t started = __atomic_load_n(&guard->started, __ATOMIC_SEQ_CST);
	const pid_t pid = __atomic_exchange_n(&guard->stopped, 0, __ATOMIC_SEQ_CST);
	if (pid <= 0)
		return;
	// The caller is the command's parent: its id is its own until reaped.
	if (pid == command) {
		kill(command, SIGCONT);
		return;
	}
	// Another process of the tree: pinned first, then confirmed to be the
	// one stopped (the same start time) and still of the command's tree;
	// read while the pidfd shows it alive, what was read is its own. Its
	// state is not asked: a stop not yet taken (a thread in a call that
	// cannot be cut short) would take hold later, and SIGCONT discards it.
	const int pidfd = pidfd_open_id(pid);
	if (pidfd < 0)
		return;
	char state = 0;
	pid_t parent = 0;
	uint64_t now_started = 0;
	struct pollfd alive = {pidfd, POLLIN, 0};
	if (read_stat(pid, &state, &parent, &now_started) && now_started == started &&
	    started != 0 && descends(pid, command) && poll(&alive, 1, 0) == 0)
		(void)pidfd_signal(pidfd, SIGCONT);
	close(pidfd);
}

namespace {

// How long brivet-run waits for the guard process, which acts as soon as
// it sees the child's end: room for a busy machine.
constexpr int guard_wait_ms = 1000;
// The pins the guard process holds: one for each process below the
// command that the child follows, which are targets_max at most.
constexpr size_t pins_max = targets_max;
// Room for them and the guard process's own few.
constexpr rlim_t guard_descriptors = pins_max + 16;
// Between tries of a poll that failed for want of memory.
constexpr int64_t retry_usecs = 10000;

// The guard process's pidfds, each with the number the child gave it.
struct pins {
	uint64_t numbers[pins_max];
	int fds[pins_max];
	size_t count;
};
struct pins guard_pins;

// The child's: the number of the last pin handed over, and whether the
// guard process has been found gone.
uint64_t pins_sent = 0;
int pins_refused = 0;

int process_ended(int pidfd)
{
	struct pollfd p = {pidfd, POLLIN, 0};
	return poll(&p, 1, 0) != 0;
}

// Whether the guard process has ended within timeout_ms; it is this
// process's child, not yet reaped, so its id is its own.
int guard_ended_within(const struct stop_guard *guard, int timeout_ms)
{
	if (guard == nullptr || guard->process <= 0)
		return 1;
	const int pidfd = pidfd_open_id(guard->process);
	if (pidfd < 0)
		return 0;
	struct pollfd p = {pidfd, POLLIN, 0};
	const int64_t deadline = monotonic_usecs() + int64_t{timeout_ms} * usecs_per_msec;
	int n = 0;
	for (;;) {
		const int64_t left = std::max<int64_t>(deadline - monotonic_usecs(), 0);
		n = poll(&p, 1, static_cast<int>(left / usecs_per_msec));
		if (n >= 0 || errno != EINTR)
			break;
	}
	close(pidfd);
	return n > 0;
}

// A pin kept; with the table full, those whose process has ended are let
// go first. One that finds no room is dropped: the process it names is
// then not the guard process's to continue.
void pin_keep(uint64_t number, int fd)
{
	struct pins *p = &guard_pins;
	if (p->count == pins_max) {
		size_t kept = 0;
		for (size_t i = 0; i < p->count; i++) {
			if (process_ended(p->fds[i])) {
				close(p->fds[i]);
				continue;
			}
			p->numbers[kept] = p->numbers[i];
			p->fds[kept++] = p->fds[i];
		}
		p->count = kept;
	}
	if (p->count == pins_max) {
		close(fd);
		return;
	}
	p->numbers[p->count] = number;
	p->fds[p->count++] = fd;
}

int pin_find(uint64_t number)
{
	const struct pins *p = &guard_pins;
	for (size_t i = 0; i < p->count; i++)
		if (p->numbers[i] == number)
			return p->fds[i];
	return -1;
}

// One pidfd and its number in one record: room for the descriptor.
constexpr size_t pin_control_size = CMSG_SPACE(sizeof(int));

// Takes every pin the channel holds: 0, or 1 once it has ended (the
// child is gone) and holds no more.
int pins_take(int channel)
{
	for (;;) {
		uint64_t number = 0;
		struct iovec part = {&number, sizeof number};
		alignas(struct cmsghdr) char control[pin_control_size] = {};
		struct msghdr m {};
		m.msg_iov = &part;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof control;
		const ssize_t n = recvmsg(channel, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
		if (n == 0)
			return 1;
		int fd = -1;
		const struct cmsghdr *c = CMSG_FIRSTHDR(&m);
		if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
		    c->cmsg_len == CMSG_LEN(sizeof fd))
			memcpy(&fd, CMSG_DATA(c), sizeof fd);
		if (fd >= 0 && n == static_cast<ssize_t>(sizeof number) && number != 0)
			pin_keep(number, fd);
		else if (fd >= 0)
			close(fd);
	}
}

// The child has ended: the process it had stopped, where this process
// holds a pidfd on it, is continued, it and no other; the mark is cleared
// after, so that brivet-run, which waits for this process's end, finds
// nothing left to do.
void guard_continue(struct stop_guard *guard, pid_t command, int command_fd)
{
	const pid_t pid = __atomic_load_n(&guard->stopped, __ATOMIC_SEQ_CST);
	if (pid <= 0)
		return;
	const uint64_t pinned = __atomic_load_n(&guard->pinned, __ATOMIC_SEQ_CST);
	int fd = -1;
	if (pinned != 0)
		fd = pin_find(pinned);
	else if (pid == command)
		fd = command_fd;
	if (fd < 0)
		return;
	(void)pidfd_signal(fd, SIGCONT);
	__atomic_store_n(&guard->stopped, 0, __ATOMIC_SEQ_CST);
}

void close_between(unsigned int first, unsigned int last)
{
	if (first > last)
		return;
	if (close_range(first, last, 0) == 0)
		return;
	// Kernels before 5.9 lack close_range.
	const long open_max = sysconf(_SC_OPEN_MAX);
	for (long fd = first; fd < open_max && fd <= static_cast<long>(last); fd++)
		close(static_cast<int>(fd));
}

// Standard input, output and error on /dev/null (closed where there is
// none), and every other descriptor closed but those in keep, lowest
// first: the guard process must hold none of the run's streams, whose
// reader would wait for it to end, nor a file brivet-run opened.
void keep_only(const int (&keep)[3])
{
	const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (null < 0 || dup_onto(null, fd) != 0)
			close(fd);
	if (null > STDERR_FILENO)
		close(null);
	unsigned int from = STDERR_FILENO + 1;
	for (const int fd : keep) {
		if (fd < static_cast<int>(from))
			continue;
		close_between(from, static_cast<unsigned int>(fd) - 1);
		from = static_cast<unsigned int>(fd) + 1;
	}
	close_between(from, ~0U);
}

[[noreturn]] void guard_process(struct stop_guard *guard, int channel, pid_t command,
				int command_fd, int child_fd)
{
	// A session of its own: no kill of brivet-run's process group reaches
	// it, nor a terminal's signal, and it has no controlling terminal.
	(void)setsid();
	(void)prctl(PR_SET_NAME, "brivet-guard");
	// No directory of the caller's held busy.
	(void)!chdir("/");
	signals_to_default();
	// Where brivet-run was started with a standard stream closed, one of
	// these may have taken its number, which /dev/null is to have.
	int keep[] = {channel, command_fd, child_fd};
	for (int &fd : keep)
		if (fd <= STDERR_FILENO)
			fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	channel = keep[0];
	command_fd = keep[1];
	child_fd = keep[2];
	if (child_fd < 0)
		_exit(0);
	std::sort(std::begin(keep), std::end(keep));
	keep_only(keep);
	struct rlimit limit {};
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < guard_descriptors) {
		limit.rlim_cur = std::min(limit.rlim_max, guard_descriptors);
		setrlimit(RLIMIT_NOFILE, &limit);
	}
	struct pollfd fds[2] = {{child_fd, POLLIN, 0}, {channel, POLLIN, 0}};
	while (fds[0].revents == 0) {
		if (poll(fds, 2, -1) < 0) {
			if (errno != EINTR)
				pause_usecs(retry_usecs);
			continue;
		}
		if (fds[1].revents != 0 && pins_take(channel) != 0)
			fds[1].fd = -1;
	}
	// What the child handed over before it ended is still in the channel.
	if (fds[1].fd >= 0)
		(void)pins_take(channel);
	guard_continue(guard, command, command_fd);
	_exit(0);
}

} // namespace

int stop_guard_channel(struct stop_guard *guard)
{
	int fds[2];
	if (guard == nullptr || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
		return -1;
	guard->channel = fds[1];
	return fds[0];
}

int stop_guard_kept(const struct stop_guard *guard)
{
	return guard != nullptr ? guard->channel : -1;
}

int stop_guard_spawn(struct stop_guard *guard, int channel, pid_t command, pid_t child)
{
	// Both children of this process, not yet reaped: their ids are theirs.
	const int command_fd = pidfd_open_id(command);
	const int child_fd = command_fd >= 0 ? pidfd_open_id(child) : -1;
	const pid_t process = child_fd >= 0 ? fork() : -1;
	if (process == 0)
		guard_process(guard, channel, command, command_fd, child_fd);
	const int error = errno;
	// The child alone holds its end now: with no guard process, its pins
	// find the channel closed, and its stops go on unpinned.
	for (const int fd : {channel, guard->channel, command_fd, child_fd})
		if (fd >= 0)
			close(fd);
	if (process < 0) {
		errno = error;
		return -1;
	}
	guard->process = process;
	return 0;
}

void stop_guard_end(struct stop_guard *guard)
{
	if (guard == nullptr || guard->process <= 0)
		return;
	if (!guard_ended_within(guard, guard_wait_ms))
		kill(guard->process, SIGKILL);
	(void)reap(guard->process, nullptr);
	guard->process = 0;
}

int64_t stop_guard_pin(struct stop_guard *guard, int pidfd)
{
	if (guard == nullptr || guard->channel < 0 || pins_refused)
		return 0;
	uint64_t number = pins_sent + 1;
	struct iovec part = {&number, sizeof number};
	alignas(struct cmsghdr) char control[pin_control_size] = {};
	struct msghdr m {};
	m.msg_iov = &part;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof control;
	struct cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof pidfd);
	memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
	if (sendmsg(guard->channel, &m, MSG_DONTWAIT | MSG_NOSIGNAL) ==
	    static_cast<ssize_t>(sizeof number)) {
		pins_sent = number;
		return static_cast<int64_t>(number);
	}
	// A guard process that is slow to read, or pins in flight past the
	// limit, takes it later.
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS ||
	    errno == ENOMEM || errno == ETOOMANYREFS)
		return -1;
	pins_refused = 1;
	return 0;
}

int stop_cycles(uint32_t usecs, const struct stop_target *target, struct stop_guard *guard,
		interval_sleep sleep, void *context, const int *ended, struct verdict *v)
{
	struct tally &tally = stops_seen;
	struct thread_files files {};
	files.count_fd = openat(target->task_fd, "../stat", O_RDONLY | O_CLOEXEC);
	int gone = 0;
	while (!gone) {
		sleep_interval_with(static_cast<int32_t>(usecs), sleep, context);
		if (*ended)
			break;
		gone = stop_cycle(target, &files, guard, &tally, v);
	}
	files_close(&files);
	if (files.count_fd >= 0)
		close(files.count_fd);
	stop_done(v);
	return gone;
}

int stop_one(const struct stop_target *target, struct stop_guard *guard, struct verdict *v)
{
	// No files kept open: a look reads the task directory, so that a
	// large tree costs no descriptor beyond its pidfds.
	struct thread_files files {};
	files.count_fd = -1;
	return stop_cycle(target, &files, guard, &stops_seen, v);
}

void stop_done(struct verdict *v)
{
	v->stop.median_usecs = median(&stops_seen);
	v->stop.cpu_usecs = cpu_usecs();
}

uint64_t stop_start_time(int stat_fd)
{
	const int64_t started = proc_stat_number(stat_fd, stat_start_time);
	return started > 0 ? static_cast<uint64_t>(started) : 0;
}

struct stop_guard *stop_guard_create()
{
	void *page = mmap(nullptr, sizeof(struct stop_guard), PROT_READ | PROT_WRITE,
			  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED)
		return nullptr;
	// A new anonymous mapping is zero: no stop outstanding.
	auto *guard = static_cast<struct stop_guard *>(page);
	guard->channel = -1;
	return guard;
}

void stop_guard_watch(pid_t command, int verdict_fd, struct stop_guard *guard)
{
	// This process is the command's parent, so its id stays the command's
	// until it is reaped, pidfd or not.
	const int pidfd = pidfd_open_id(command);
	struct pollfd fds[2] = {{verdict_fd, 0, 0}, {pidfd, POLLIN, 0}};
	const nfds_t count = pidfd >= 0 ? 2 : 1;
	for (;;) {
		const int n = poll(fds, count, pidfd >= 0 ? -1 : exit_look_ms);
		if (n < 0 && errno != EINTR)
			break;
		if (pidfd >= 0 ? fds[1].revents != 0 : exited(command))
			break;
		// Hung up before the command's end: the child is gone, and with
		// it whatever would have continued the command. The guard process
		// continues what it holds a pidfd on; what it leaves marked (it
		// is not there, or could not pin it) is undone here.
		if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
			(void)guard_ended_within(guard, guard_wait_ms);
			stop_guard_undo(guard, command);
			break;
		}
	}
	if (pidfd >= 0)
		close(pidfd);
}
