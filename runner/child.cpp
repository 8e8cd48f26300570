// SPDX-License-Identifier: ISC
// brivet-run's child: it waits until the command, its parent, catches the
// signal, then signals it with brivet's own code, and at the command's end
// says what the run tested.
#include "counter.h"
#include "runner.h"
#include "signaller.h"
#include "timing.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int status_failed = 125;

// The parent-death signal. It is blocked and taken with sigtimedwait, so
// that it cuts a sleep short and never ends the child: it comes early when
// the command's main thread ends before its other threads, and the child
// then goes on.
constexpr int wake_signal = SIGUSR2;

constexpr int64_t usecs_per_sec = 1000000;
constexpr long nsecs_per_usec = 1000;
// A check, wake-up included, costs 10 to 60 us of CPU: once a millisecond
// while waiting for the handler, and at most once a millisecond, just
// before a send, while signalling. A command that has not caught the
// signal within a second is warned about and looked at less often.
constexpr uint32_t poll_usecs = 1000;
constexpr uint32_t slow_poll_usecs = 10000;
constexpr int64_t check_every_usecs = 1000;
constexpr int64_t warn_after_usecs = usecs_per_sec;
constexpr int exec_look_ms = 100;

constexpr int hexadecimal = 16;
constexpr int decimal = 10;
constexpr size_t read_size = 4096;

// The command's signal state, from /proc/PID/status.
struct status {
	char name[comm_size];
	uint64_t pending; // to the process (ShdPnd) or its main thread (SigPnd)
	uint64_t blocked; // by the main thread
	uint64_t ignored;
	uint64_t caught;
};

struct watch {
	const struct run_request *r;
	pid_t command;
	struct parent parent;
	int status_fd; // /proc/PID/status, or -1 without checks
	int task_fd;   // /proc/PID/task, or -1
	int verdict_fd;
	struct preload_counter *counter; // with -c, where it could be made
	int ended;
	int warned;
	sigset_t wake;
	int64_t started;
	struct verdict v;
};

int64_t now_usecs()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * usecs_per_sec + ts.tv_nsec / nsecs_per_usec;
}

int has(uint64_t mask, int signal)
{
	return ((mask >> (signal - 1)) & 1U) != 0;
}

uint64_t mask_after(const char *line, const char *field)
{
	const size_t n = strlen(field);
	return strncmp(line, field, n) == 0 ? strtoull(line + n, nullptr, hexadecimal) : 0;
}

// The kernel writes white space, backslashes and escape in the name as C
// escapes; the name is compared, and escaped again, as it is.
void unescape_name(const char *text, char *name, size_t size)
{
	constexpr char escapes[] = "n\nt\tr\rf\fv\va\ae\x1b\\\\";
	size_t n = 0;
	for (const char *p = text; *p != '\0' && n + 1 < size; p++) {
		const char *e = p[0] == '\\' && p[1] != '\0' ? strchr(escapes, p[1]) : nullptr;
		// Only at an even index, where a letter stands for its byte.
		if (e != nullptr && (e - escapes) % 2 == 0) {
			name[n++] = e[1];
			p++;
		} else {
			name[n++] = *p;
		}
	}
	name[n] = '\0';
}

void status_line(const char *line, struct status *s)
{
	constexpr char name_field[] = "Name:\t";
	if (strncmp(line, name_field, sizeof name_field - 1) == 0) {
		unescape_name(line + sizeof name_field - 1, s->name, sizeof s->name);
		return;
	}
	s->pending |= mask_after(line, "SigPnd:") | mask_after(line, "ShdPnd:");
	s->blocked |= mask_after(line, "SigBlk:");
	s->ignored |= mask_after(line, "SigIgn:");
	s->caught |= mask_after(line, "SigCgt:");
}

// The whole file, however long its Groups line: the kernel makes it anew
// when it is read from the start, and hands it out in pieces from then on.
// A line longer than the buffer is skipped; no field read here is.
int read_status(int fd, struct status *s)
{
	*s = {};
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	char buf[read_size];
	size_t have = 0;
	int skipping = 0;
	int read_any = 0;
	for (;;) {
		const ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n == 0 && read_any ? 0 : -1;
		read_any = 1;
		have += static_cast<size_t>(n);
		size_t start = 0;
		for (;;) {
			char *newline =
			    static_cast<char *>(memchr(buf + start, '\n', have - start));
			if (newline == nullptr)
				break;
			*newline = '\0';
			if (!skipping)
				status_line(buf + start, s);
			skipping = 0;
			start = static_cast<size_t>(newline - buf) + 1;
		}
		memmove(buf, buf + start, have - start);
		have -= start;
		if (have == sizeof buf - 1) {
			skipping = 1;
			have = 0;
		}
	}
}

// Whether every thread of the command blocks the signal: one that takes it
// in a worker thread while main blocks it is being tested.
int blocked_in_every_thread(const struct watch *w)
{
	if (lseek(w->task_fd, 0, SEEK_SET) != 0)
		return 0;
	alignas(uint64_t) char entries[read_size];
	for (;;) {
		const long n = syscall(SYS_getdents64, w->task_fd, entries, sizeof entries);
		if (n <= 0)
			return 1;
		for (long at = 0; at < n;) {
			// struct linux_dirent64: ino, off, reclen, type, name.
			constexpr size_t reclen_at = 16;
			constexpr size_t name_at = 19;
			unsigned short reclen = 0;
			memcpy(&reclen, entries + at + reclen_at, sizeof reclen);
			const char *tid = entries + at + name_at;
			at += reclen;
			if (*tid < '1' || *tid > '9' || strtol(tid, nullptr, decimal) == w->command)
				continue;
			char path[sizeof "2147483647/status"];
			(void)snprintf(path, sizeof path, "%s/status", tid);
			const int fd = openat(w->task_fd, path, O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				continue; // ended meanwhile
			struct status thread {};
			const int read = read_status(fd, &thread);
			close(fd);
			if (read == 0 && !has(thread.blocked, w->r->signal))
				return 0;
		}
	}
}

void say(const struct watch *w, const char *format_before_name, const char *after_name)
{
	char who[shown_size];
	command_shown(w->r->command[0], w->v.name, who, sizeof who);
	char line[message_size];
	write_message(line, snprintf(line, sizeof line, "brivet-run: %s%s%s\n", format_before_name,
				     who, after_name));
}

void warn(const struct watch *w, const struct status *s)
{
	char signal[signal_name_size];
	signal_name(w->r->signal, signal, sizeof signal);
	char text[message_size];
	if (w->counter != nullptr && __atomic_load_n(&w->counter->loaded, __ATOMIC_RELAXED) == 0) {
		// The loader skips LD_PRELOAD where it runs in secure mode, or
		// where the command cleared its environment.
		(void)snprintf(text, sizeof text,
			       " did not load the preload library, so -c gave it no handler for "
			       "%s; still waiting",
			       signal);
	} else if (has(s->ignored, w->r->signal)) {
		(void)snprintf(text, sizeof text, " ignores %s; still waiting", signal);
	} else if (has(s->blocked, w->r->signal)) {
		(void)snprintf(text, sizeof text,
			       " blocks %s and does not catch it (with sigwait or signalfd, use "
			       "-n); still waiting",
			       signal);
	} else {
		int n = snprintf(text, sizeof text, " does not catch %s (it catches", signal);
		int caught = 0;
		for (int sig = 1; sig <= SIGRTMAX && n > 0 && static_cast<size_t>(n) < sizeof text;
		     sig++) {
			if (!has(s->caught, sig))
				continue;
			char name[signal_name_size];
			signal_name(sig, name, sizeof name);
			n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " %s", name);
			caught++;
		}
		if (n > 0 && static_cast<size_t>(n) < sizeof text)
			(void)snprintf(text + n, sizeof text - static_cast<size_t>(n),
				       "%s); still waiting", caught ? "" : " none");
	}
	say(w, "", text);
}

// The command has ended: its last thread has handed this child to another
// parent, or the pidfd shows it gone.
int command_ended(const struct watch *w)
{
	if (getppid() != w->command)
		return 1;
	if (w->parent.pidfd < 0)
		return 0;
	struct pollfd p = {w->parent.pidfd, POLLIN, 0};
	return poll(&p, 1, 0) > 0 ? 1 : 0;
}

// A sleep for sleep_interval_with: cut short by the parent-death signal,
// and ended when that signal says the command has ended.
int wake_sleep(uint32_t usecs, void *context)
{
	auto *w = static_cast<struct watch *>(context);
	const timespec ts = {static_cast<time_t>(usecs / usecs_per_sec),
			     static_cast<long>(usecs % usecs_per_sec) * nsecs_per_usec};
	const int got = sigtimedwait(&w->wake, nullptr, &ts);
	if (got < 0 && errno == EAGAIN)
		return 0;
	if (got == wake_signal && command_ended(w)) {
		w->ended = 1;
		return 0;
	}
	return -1;
}

// A first signal before the handler would end the command, or be lost.
void await_handler(struct watch *w)
{
	uint32_t poll = poll_usecs;
	for (;;) {
		struct status s {};
		if (read_status(w->status_fd, &s) != 0) {
			w->ended = 1;
			return;
		}
		memcpy(w->v.name, s.name, sizeof w->v.name);
		if (has(s.caught, w->r->signal)) {
			if (w->warned) {
				char signal[signal_name_size];
				signal_name(w->r->signal, signal, sizeof signal);
				char text[message_size];
				(void)snprintf(text, sizeof text,
					       " catches %s now; signalling it every %u us", signal,
					       w->r->usecs);
				say(w, "", text);
			}
			return;
		}
		if (!w->warned && now_usecs() - w->started >= warn_after_usecs) {
			warn(w, &s);
			w->warned = 1;
			poll = slow_poll_usecs;
		}
		wake_sleep(poll, w);
		if (w->ended)
			return;
	}
}

// Just before a send: whether the signal is still pending from the last
// one, or blocked in every thread. With -n a blocked signal is expected
// (it is taken with sigwait), so only one still pending counts.
void check(struct watch *w)
{
	struct status s {};
	if (read_status(w->status_fd, &s) != 0)
		return;
	memcpy(w->v.name, s.name, sizeof w->v.name);
	w->v.checks++;
	const int signal = w->r->signal;
	if (has(s.pending, signal) ||
	    (w->r->wait && has(s.blocked, signal) && blocked_in_every_thread(w)))
		w->v.blocked++;
}

void send_failed(struct watch *w, int error)
{
	if (w->v.failed++ == 0) {
		w->v.first_error = error;
		char signal[signal_name_size];
		signal_name(w->r->signal, signal, sizeof signal);
		char before[signal_name_size + sizeof "cannot send  to "];
		(void)snprintf(before, sizeof before, "cannot send %s to ", signal);
		char after[message_size];
		(void)snprintf(after, sizeof after, ": %s; further failures are counted",
			       strerror(error));
		say(w, before, after);
	}
}

// brivet's cycle: one interval, resumed when cut short, then one send;
// the first one interval after the handler was seen.
void signal_command(struct watch *w)
{
	const int64_t seen = now_usecs();
	int64_t next_check = seen;
	for (;;) {
		sleep_interval_with(static_cast<int32_t>(w->r->usecs), wake_sleep, w);
		if (w->ended)
			return;
		if (w->status_fd >= 0) {
			const int64_t now = now_usecs();
			if (now >= next_check) {
				check(w);
				next_check = now + check_every_usecs;
			}
		}
		if (parent_signal(&w->parent, w->r->signal) == 0) {
			if (w->v.sent++ == 0)
				w->v.first_usecs = now_usecs() - seen;
		} else if (errno == ESRCH) {
			// Gone and reaped, or, without a pidfd, reparented.
			w->ended = 1;
			return;
		} else {
			send_failed(w, errno);
		}
	}
}

// Returns 0 once the command runs: its exec closes the pipe's only write
// end. Until then /proc shows brivet-run, not the command. -1 when the
// command is gone instead: a look now and then at the parent, so that a
// write end held elsewhere cannot keep the child waiting for ever.
int await_exec(int exec_done, pid_t command)
{
	struct pollfd p = {exec_done, POLLIN, 0};
	int ran = 0;
	while (!ran && getppid() == command)
		ran = poll(&p, 1, exec_look_ms) > 0;
	close(exec_done);
	return ran ? 0 : -1;
}

void close_from(unsigned int first, unsigned int last)
{
	if (first > last)
		return;
	if (close_range(first, last, 0) != 0) {
		// Kernels before 5.9 lack close_range.
		const long open_max = sysconf(_SC_OPEN_MAX);
		for (long fd = first; fd < open_max && fd <= static_cast<long>(last); fd++)
			close(static_cast<int>(fd));
	}
}

// The child needs standard error alone, and what it was given for itself
// (keep, lowest first, -1 for none); holding the command's other streams,
// or any pipe it inherited, would keep a reader of them from end of file.
void drop_descriptors(const int (&keep)[2])
{
	const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null < 0) {
		write_failure("/dev/null", errno);
		_exit(status_failed);
	}
	dup2(null, STDIN_FILENO);
	dup2(null, STDOUT_FILENO);
	unsigned int from = STDERR_FILENO + 1;
	for (const int fd : keep) {
		if (fd < static_cast<int>(from))
			continue;
		close_from(from, static_cast<unsigned int>(fd) - 1);
		from = static_cast<unsigned int>(fd) + 1;
	}
	close_from(from, ~0U);
}

// Opens the command's status file and task directory, and makes sure they
// are its own: the pidfd still names a live process after the opening, so
// the id was not handed to another meanwhile.
int open_checks(struct watch *w)
{
	char path[sizeof "/proc/2147483647"];
	(void)snprintf(path, sizeof path, "/proc/%d", w->command);
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return -1;
	w->status_fd = openat(dir, "status", O_RDONLY | O_CLOEXEC);
	w->task_fd = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	close(dir);
	if (w->status_fd < 0 || w->task_fd < 0 || command_ended(w))
		return -1;
	return 0;
}

void report(struct watch *w)
{
	w->v.ran_usecs = now_usecs() - w->started;
	if (w->counter != nullptr) {
		w->v.preloaded =
		    static_cast<int>(__atomic_load_n(&w->counter->loaded, __ATOMIC_RELAXED));
		w->v.handled =
		    static_cast<int64_t>(__atomic_load_n(&w->counter->handled, __ATOMIC_RELAXED));
	} else if (w->r->library != nullptr) {
		// No counter: a handler seen is all there is to go by.
		w->v.preloaded = w->v.caught;
	}
	if (w->verdict_fd >= 0) {
		(void)!write(w->verdict_fd, &w->v, sizeof w->v);
		return;
	}
	char line[message_size];
	write_message(line, verdict_line(w->r, &w->v, line, sizeof line));
}

[[noreturn]] void run_child(const struct run_request *r, pid_t command, int exec_done,
			    int verdict_fd, int counter_fd, struct preload_counter *counter)
{
	struct watch w {};
	w.r = r;
	w.counter = counter;
	w.command = command;
	w.status_fd = -1;
	w.task_fd = -1;
	w.parent.pidfd = -1;
	w.verdict_fd = verdict_fd;
	w.v.size = sizeof w.v;
	w.v.first_usecs = -1;
	w.v.handled = -1;

	// Blocked before it can arrive; sigtimedwait takes it.
	sigemptyset(&w.wake);
	sigaddset(&w.wake, wake_signal);
	sigprocmask(SIG_BLOCK, &w.wake, nullptr);
	// If the command is already gone, the kernel will not send the
	// signal, and getppid names an adopter.
	prctl(PR_SET_PDEATHSIG, wake_signal);
	w.ended = getppid() != command;
	// Signals to the whole process group (^C, timeout, kill -TERM -PGID)
	// are for the command, whose shutdown goes on being signalled.
	for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
		(void)::signal(signal, SIG_IGN);
	// The default 50 us of timer slack would be added to every sleep.
	prctl(PR_SET_TIMERSLACK, 1UL);

	if (!w.ended)
		w.ended = await_exec(exec_done, command) != 0;
	const int keep[2] = {std::min(verdict_fd, counter_fd), std::max(verdict_fd, counter_fd)};
	drop_descriptors(keep);
	w.started = now_usecs();
	if (!w.ended) {
		w.parent = parent_pin();
		w.ended = !w.parent.reachable || getppid() != command;
	}
	if (!w.ended && r->checks) {
		const int opened = open_checks(&w);
		const int error = errno;
		if (opened == 0) {
			w.v.checked = 1;
		} else if (!command_ended(&w)) {
			char path[sizeof "/proc/2147483647"];
			(void)snprintf(path, sizeof path, "/proc/%d", command);
			write_failure(path, error);
			// No handler can be seen: the run is reported as untested.
			while (!w.ended && r->wait)
				wake_sleep(static_cast<uint32_t>(usecs_per_sec), &w);
		} else {
			w.ended = 1;
		}
	}
	if (!w.ended && r->wait)
		await_handler(&w);
	if (!w.ended) {
		w.v.caught = 1;
		signal_command(&w);
	}
	report(&w);
	_exit(0);
}

} // namespace

pid_t signaller_start(const struct run_request *r, int verdict_fd)
{
	// With -c the command's library finds the counter through the child's
	// descriptor, in /proc, so that the command holds none of its own and
	// each program it executes finds the same one.
	struct preload_counter *counter = nullptr;
	const int counter_fd = r->library != nullptr ? preload_counter_create(&counter) : -1;
	// The command's exec closes the write end; until then the child must
	// not take this process's signal state for the command's.
	int exec_done[2];
	if (pipe2(exec_done, O_CLOEXEC) != 0)
		return -1;
	const pid_t command = getpid();
	const pid_t child = fork();
	if (child == 0) {
		close(exec_done[1]);
		run_child(r, command, exec_done[0], verdict_fd, counter_fd, counter);
	}
	int error = errno;
	close(exec_done[0]);
	if (child > 0 && r->library != nullptr) {
		char path[sizeof "/proc/2147483647/fd/2147483647"] = "";
		if (counter_fd >= 0)
			(void)snprintf(path, sizeof path, "/proc/%d/fd/%d", child, counter_fd);
		if (preload_environment(r->library, command, r->signal, path) != 0) {
			error = errno;
			signaller_stop(child);
			errno = error;
			return -1;
		}
	}
	if (child < 0) {
		close(exec_done[1]);
		errno = error;
	}
	return child;
}

void signaller_stop(pid_t child)
{
	kill(child, SIGKILL);
	while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
	}
}
