// SPDX-License-Identifier: ISC
// brivet-run's signalling child: it waits until the command catches the
// signal, then signals it with brivet's own cycle, and at the command's end
// says what the run tested. It is never the command's child, so that a
// command that waits for all its children, or lists them, finds only its
// own: it is the orphan of a helper (adopted by init or the nearest
// subreaper), or with -s a child of brivet-run beside the command.
#include "child.h"
#include "aim.h"
#include "channel.h"
#include "counter.h"
#include "preload.h"
#include "proc.h"
#include "request.h"
#include "signals.h"
#include "spacing.h"
#include "stop.h"
#include "system.h"
#include "text.h"
#include "timing.h"
#include "trace.h"
#include "tree.h"
#include "units.h"
#include "verdict.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <iterator>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A check, wake-up included, costs 10 to 60 us of CPU: once a millisecond
// while waiting for the handler, and at most once a millisecond, just
// before a send, while signalling. A command that has not caught the
// signal within a second is warned about and looked at less often.
constexpr uint32_t poll_usecs = 1000;
constexpr uint32_t slow_poll_usecs = 10000;
constexpr int64_t check_every_usecs = 1000;
constexpr int64_t warn_after_usecs = usecs_per_sec;
constexpr int exec_look_ms = 100;
constexpr char exec_failed_byte = 'x';

constexpr size_t children_remembered = 64;

// The child's standard input and output: opened before the command
// starts, so that a root without /dev/null is refused then, in one line,
// rather than by a child that dies unseen once the command runs.
// Close-on-exec: the command never holds it.
int null_fd = -1;
dev_t null_device = 0;

// Opened once, and again where the descriptor is no longer /dev/null: a
// caller that closes what it does not know (brivet-hunt's keeper closes
// all but its own) may have freed it, and its number may now be another
// file's, which is left alone.
int open_null()
{
	struct stat st {};
	if (null_fd >= 0 && fstat(null_fd, &st) == 0 && S_ISCHR(st.st_mode) &&
	    st.st_rdev == null_device)
		return 0;
	null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null_fd < 0 || fstat(null_fd, &st) != 0)
		return -1;
	null_device = st.st_rdev;
	return 0;
}

struct watch {
	const struct run_request *r;
	struct command_link link;
	struct pollfd ends[2]; // what becomes readable at the command's end
	nfds_t end_count;
	int status_fd; // /proc/PID/status, or -1 without checks
	int task_fd;   // /proc/PID/task, or -1
	int wchan_fd;  // /proc/PID/wchan, or -1
	int stat_fd;   // /proc/PID/stat, or -1
	int verdict_fd;
	struct preload_counter *counter; // with -c, where it could be made
	int ended;
	int late;   // the command had ended at the child's first look
	int forged; // data came on the end channel: no account is given
	int warned;
	int64_t started;
	int64_t last_send;
	struct spacing spacing;
	// With -c, what the previous check saw, to tell whose handler took the
	// signals sent since: the library's counts them, another does not.
	int last_caught;
	uint64_t last_sent;
	uint64_t last_handled;
	uint64_t library_took; // check intervals in which the library's handler took them
	uint64_t other_took;   // and in which another handler did, three in a row
	int still;             // intervals in a row in which the count stood still
	// Without -a: the command's children seen at the checks, to say that
	// they were not signalled; the latest few, to count each once.
	pid_t children[children_remembered];
	uint32_t children_at;
	char state;      // the main thread's, at the last check
	int pending;     // the signal, pending at the last check
	int stop_sent;   // a stop signal was sent and may yet stop the command
	int stop_undone; // and found to have stopped the command, once
	int64_t stop_at; // when signalling stops, after a shutdown from outside; 0: not
	int shutdown;    // the TERM, INT or HUP from outside that set stop_at
	int discarding;  // the last check found the signal would be discarded
	struct verdict v;
};

// A TERM, INT or HUP sent to the command's process group (timeout, a
// terminal, kill -TERM -PGID), or handed on by brivet-run -s: its sender,
// the latest, for the sleeps to look at.
volatile sig_atomic_t shutdown_signal = 0;
volatile sig_atomic_t shutdown_sender = 0;
volatile sig_atomic_t keeper_id = 0; // brivet-run -s, which hands on the sender with it

void note_shutdown(int signal, siginfo_t *info, void * /*context*/)
{
	const pid_t keeper = keeper_id;
	shutdown_sender = keeper > 0 && info->si_code == SI_QUEUE && info->si_pid == keeper
			      ? info->si_value.sival_int
			      : info->si_pid;
	shutdown_signal = signal;
}

constexpr int ancestry_max = 64;

// Whether every thread of the command blocks the signal: one that takes it
// in a worker thread while main blocks it is being tested.
int blocked_in_every_thread(struct watch *w)
{
	// The first thread but main's that takes it stops the walk.
	const int walked = proc_each_id(
	    w->task_fd,
	    [](void *context, pid_t tid, const char *entry) -> int {
		    const auto *watching = static_cast<const struct watch *>(context);
		    if (tid == watching->link.command)
			    return 0;
		    char path[sizeof "2147483647/status"];
		    path_named(path, sizeof path, "", entry, "/status");
		    // One that ended meanwhile is passed over.
		    struct proc_status thread {};
		    return proc_status_at(watching->task_fd, path, &thread) == 0 &&
			   !signal_in(thread.blocked, watching->r->signal);
	    },
	    w);
	return walked == 0;
}

// One line about the command, "brivet-run: " before who after, built with
// the library's own formatter, as every message of the child is.
void say(const struct watch *w, const char *before, const char *after)
{
	char who[shown_size];
	command_shown(w->r->command[0], w->v.name, who, sizeof who);
	char line[message_size];
	struct message_text t {};
	message_start(&t, line, sizeof line);
	for (const char *piece : {"brivet-run: ", before, static_cast<const char *>(who), after})
		message_add(&t, piece);
	if (t.length + 1 < sizeof line)
		message_add(&t, "\n");
	else
		line[t.length - 1] = '\n';
	write_message(line, static_cast<int>(t.length));
}

// A line about the command and its signal: who, then before, the signal's
// name, and after.
void say_signal(const struct watch *w, const char *before, const char *after)
{
	char signal[signal_name_size];
	signal_name(w->r->signal, signal, sizeof signal);
	char text[message_size];
	struct message_text t {};
	message_start(&t, text, sizeof text);
	for (const char *piece : {before, static_cast<const char *>(signal), after})
		message_add(&t, piece);
	say(w, "", text);
}

void warn(const struct watch *w, const struct proc_status *s)
{
	if (w->counter != nullptr && __atomic_load_n(&w->counter->loaded, __ATOMIC_RELAXED) == 0) {
		// The loader skips LD_PRELOAD where it runs in secure mode, or
		// where the command cleared its environment.
		say_signal(w, " did not load the preload library, so -c gave it no handler for ",
			   "; still waiting");
	} else if (signal_in(s->ignored, w->r->signal)) {
		say_signal(w, " ignores ", "; still waiting");
	} else if (signal_in(s->blocked, w->r->signal)) {
		say_signal(w, " blocks ",
			   " and does not catch it (with sigwait or signalfd, use -n); still "
			   "waiting");
	} else {
		char caught[message_size];
		struct message_text t {};
		message_start(&t, caught, sizeof caught);
		message_add(&t, " (it catches");
		for (int sig = 1; sig <= SIGRTMAX; sig++) {
			if (!signal_in(s->caught, sig))
				continue;
			char name[signal_name_size];
			signal_name(sig, name, sizeof name);
			message_add(&t, " ");
			message_add(&t, name);
		}
		message_add(&t, s->caught == 0 ? " none); still waiting" : "); still waiting");
		say_signal(w, " does not catch ", caught);
	}
}

// Data on the end channel, whose one writer, the parent, only ever closes
// it: a command that took an end of it (pidfd_getfd) to stop the signals
// early. The child stops, and withholds its account, as one that died.
void end_seen(struct watch *w)
{
	char byte = 0;
	if (w->link.end_fd >= 0 && recv(w->link.end_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
		w->forged = 1;
}

// The command has ended: its pidfd is readable once its last thread has
// gone, and in the sibling form the parent closes its end of the end
// channel once it has seen the command's end (or has died itself).
int command_ended(struct watch *w)
{
	for (nfds_t i = 0; i < w->end_count; i++)
		w->ends[i].revents = 0;
	if (poll(w->ends, w->end_count, 0) > 0) {
		end_seen(w);
		return 1;
	}
	return w->link.keeper > 0 && getppid() != w->link.keeper;
}

// Whether sender is the command or a process below it, whose signal to
// its own group is no end from outside. One gone already cannot be told,
// and counts as outside, as does every one where /proc is another PID
// namespace's.
int from_the_command(const struct watch *w, pid_t sender)
{
	if (!w->r->check_state)
		return 0;
	pid_t pid = sender;
	for (int depth = 0; depth < ancestry_max && pid > 1; depth++) {
		if (pid == w->link.command)
			return 1;
		char path[sizeof "/proc/2147483647/status"];
		path_of(path, sizeof path, "/proc/", pid, "/status");
		struct proc_status s {};
		if (proc_status_at(AT_FDCWD, path, &s) != 0)
			return 0;
		pid = s.ppid;
	}
	return 0;
}

// The first shutdown from outside sets when signalling stops. 1 once it
// is time; else the usecs left until then, at most usecs, in *usecs.
int shutdown_over(struct watch *w, uint32_t *usecs)
{
	const int signal = shutdown_signal;
	if (signal != 0 && w->stop_at == 0) {
		const pid_t sender = shutdown_sender;
		shutdown_signal = 0;
		if (!from_the_command(w, sender)) {
			w->shutdown = signal;
			w->stop_at = monotonic_usecs() + shutdown_grace_usecs;
		}
	}
	if (w->stop_at == 0)
		return 0;
	const int64_t left = w->stop_at - monotonic_usecs();
	if (left <= 0) {
		w->v.stopped_by = w->shutdown;
		return 1;
	}
	if (left < static_cast<int64_t>(*usecs))
		*usecs = static_cast<uint32_t>(left);
	return 0;
}

// A sleep for sleep_interval_with that the command's end cuts short, and
// ends; so does the end of a shutdown's signalling. With --trace a stop
// of the command cuts it short too: handled at once, and the sleep
// resumed.
int wake_sleep(uint32_t usecs, void *context)
{
	auto *w = static_cast<struct watch *>(context);
	if (shutdown_over(w, &usecs)) {
		w->ended = 1;
		return 0;
	}
	const timespec ts = {static_cast<time_t>(usecs / usecs_per_sec),
			     static_cast<long>(usecs % usecs_per_sec) * nsecs_per_usec};
	const int ready = ppoll(w->ends, w->end_count, &ts, trace_sleep_mask());
	if (ready > 0) {
		w->ended = 1;
		end_seen(w);
	}
	const int cut = ready < 0 && errno == EINTR;
	if (cut && w->r->trace)
		trace_stops();
	return cut ? -1 : 0;
}

// A first signal before the handler would end the command, or be lost.
void await_handler(struct watch *w)
{
	uint32_t poll = poll_usecs;
	for (;;) {
		struct proc_status s {};
		if (proc_status_read(w->status_fd, &s) != 0) {
			w->ended = 1;
			return;
		}
		memcpy(w->v.name, s.name, sizeof w->v.name);
		if (signal_in(s.caught, w->r->signal)) {
			if (w->warned) {
				char text[message_size];
				struct message_text t {};
				message_start(&t, text, sizeof text);
				message_add(&t, " now; signalling it every ");
				message_add_number(&t, w->r->usecs);
				message_add(&t, " us");
				say_signal(w, " catches ", text);
			}
			return;
		}
		if (!w->warned && monotonic_usecs() - w->started >= warn_after_usecs) {
			warn(w, &s);
			w->warned = 1;
			poll = slow_poll_usecs;
		}
		wake_sleep(poll, w);
		if (w->ended)
			return;
	}
}

// A child of the command seen at a check: counted once in the verdict.
int note_child(void *context, pid_t pid)
{
	auto *w = static_cast<struct watch *>(context);
	constexpr size_t remembered = children_remembered;
	const size_t known = std::min<size_t>(w->children_at, remembered);
	if (std::find(w->children, w->children + known, pid) != w->children + known)
		return 0;
	w->children[w->children_at++ % remembered] = pid;
	w->v.others++;
	return 0;
}

// The command's children, from its main thread's list alone, which costs
// no walk of the tree: each new one counted in the verdict.
void count_children(struct watch *w)
{
	char path[sizeof "/proc/2147483647/task/2147483647/children"];
	char task[sizeof "/proc/2147483647/task/"];
	path_of(task, sizeof task, "/proc/", w->link.command, "/task/");
	path_of(path, sizeof path, task, w->link.command, "/children");
	(void)proc_children_each(AT_FDCWD, path, note_child, w);
}

// The signals whose default action is to ignore them: SIGCONT continues
// a stopped process, but reaches no handler either.
int ignored_by_default(int signal)
{
	return signal == SIGCHLD || signal == SIGURG || signal == SIGWINCH || signal == SIGCONT;
}

// Whether the main thread waits in sigwait or sigtimedwait, which unblock
// the signals they wait for while they wait: an ignored signal is then
// taken, not discarded, though SigBlk no longer shows it.
int waits_for_signals(const struct watch *w)
{
	char name[sizeof "do_sigtimedwait"] = "";
	return w->wchan_fd >= 0 && proc_text(w->wchan_fd, name, sizeof name) > 0 &&
	       strcmp(name, "do_sigtimedwait") == 0;
}

// Whether the main thread has begun to exit (PF_EXITING in the flags of
// /proc/PID/stat). From then on a signal may be dropped, not taken, so the
// library's count stands still with no other handler; on a busy machine an
// exit can take several checks.
int exiting(const struct watch *w)
{
	constexpr int64_t pf_exiting = 0x4;
	const int64_t flags = w->stat_fd < 0 ? -1 : proc_stat_number(w->stat_fd, stat_flags);
	return flags > 0 && (flags & pf_exiting) != 0;
}

// With -c: whose handler took the signals sent since the last check. The
// library's counts every one it takes; with the signal caught at both
// checks and not left pending, a count that did not move means another
// handler took them.
void judge_handler(struct watch *w, const struct proc_status *s)
{
	const int signal = w->r->signal;
	const int caught = signal_in(s->caught, signal);
	const auto handled = __atomic_load_n(&w->counter->handled, __ATOMIC_RELAXED);
	constexpr uint64_t enough_sends = 2;
	if (caught && w->last_caught && !signal_in(s->pending, signal) &&
	    w->v.sent - w->last_sent >= enough_sends) {
		// A signal taken off the pending set, its handler not yet run,
		// looks like one that another handler took: on a busy machine a
		// check falls between the two now and then; three in a row mean
		// another handler.
		constexpr int still_enough = 3;
		if (handled != w->last_handled) {
			w->library_took++;
			w->still = 0;
		} else if (!exiting(w) && ++w->still >= still_enough) {
			w->other_took++;
		}
	}
	w->last_caught = caught;
	w->last_sent = w->v.sent;
	w->last_handled = handled;
}

// Just before a send, what the signal will meet: still pending from the
// last one (in a thread in an uninterruptible call, which no signal cuts
// short, that is counted apart), blocked in every thread, not caught,
// or discarded; and whether the thread it goes to sleeps in a call, a
// sample of how often a send can interrupt one. With -n a blocked signal
// is expected (it is taken with sigwait), so only one still pending
// counts, and none needs to be caught. Whether the signal is caught; 1
// when the state cannot be read.
int check(struct watch *w)
{
	struct proc_status s {};
	if (proc_status_read(w->status_fd, &s) != 0)
		return 1;
	memcpy(w->v.name, s.name, sizeof w->v.name);
	w->v.checks++;
	count_children(w);
	// --trace: where the threads sleep, once a check.
	if (w->r->trace && w->r->only == nullptr)
		trace_note();
	const int signal = w->r->signal;
	if (s.state == 'S')
		w->v.sleeping++;
	// Pending in a main thread that is runnable and does not block it is
	// taken as soon as that thread runs: on a busy machine it waits for a
	// CPU, not for the command, and the run is being tested.
	const int waits_for_cpu = s.state == 'R' && !signal_in(s.blocked, signal);
	if (signal_in(s.pending, signal) && !waits_for_cpu) {
		if (s.state == 'D')
			w->v.uninterruptible++;
		else
			w->v.blocked++;
	} else if (w->r->expect_handler && signal_in(s.blocked, signal) &&
		   blocked_in_every_thread(w)) {
		w->v.blocked++;
	}
	// The kernel drops at once a signal whose action is to ignore it,
	// unless the thread it is sent to blocks it.
	const int caught = signal_in(s.caught, signal);
	w->discarding = !caught && !signal_in(s.blocked, signal) &&
			(signal_in(s.ignored, signal) || ignored_by_default(signal)) &&
			!(s.state == 'S' && waits_for_signals(w));
	if (w->discarding)
		w->v.discarded++;
	else if (!caught && w->r->expect_handler)
		w->v.uncaught++;
	if (w->counter != nullptr)
		judge_handler(w, &s);
	w->state = s.state;
	w->pending = signal_in(s.pending, signal);
	return caught;
}

// TSTP, TTIN and TTOU stop a command that does not catch them, with
// nothing to continue it.
int stops_by_default(int signal)
{
	return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

void send_failed(struct watch *w, int error)
{
	if (w->v.failed++ == 0) {
		w->v.first_error = error;
		char signal[signal_name_size];
		signal_name(w->r->signal, signal, sizeof signal);
		char before[signal_name_size + sizeof "cannot send  to "];
		struct message_text b {};
		message_start(&b, before, sizeof before);
		for (const char *piece :
		     {"cannot send ", static_cast<const char *>(signal), " to "})
			message_add(&b, piece);
		char unknown[sizeof "Unknown error -2147483648"];
		char after[message_size];
		struct message_text a {};
		message_start(&a, after, sizeof after);
		for (const char *piece : {": ", error_text(error, unknown, sizeof unknown),
					  "; further failures are counted"})
			message_add(&a, piece);
		say(w, before, after);
	}
}

// Through the pidfd, which names the command alone however its id is
// reused. Without one (only in the sibling form) the command's id stays
// its own while the parent that keeps it unreaped lives.
int send_to(const struct watch *w, int signal)
{
	if (w->link.pidfd >= 0)
		return pidfd_signal(w->link.pidfd, signal);
	if (w->link.keeper <= 0 || getppid() != w->link.keeper) {
		errno = ESRCH;
		return -1;
	}
	return kill(w->link.command, signal);
}

int send_signal(const struct watch *w)
{
	return send_to(w, w->r->signal);
}

// Said once, for the command or (with -a) another process of its tree.
void say_stop_undone(struct watch *w, const char *before_name)
{
	if (w->stop_undone)
		return;
	w->stop_undone = 1;
	char signal[signal_name_size];
	signal_name(w->r->signal, signal, sizeof signal);
	char text[message_size];
	struct message_text t {};
	message_start(&t, text, sizeof text);
	for (const char *piece :
	     {" no longer caught ", static_cast<const char *>(signal),
	      ", which stopped it; continued, and no more sent until it catches it again"})
		message_add(&t, piece);
	say(w, before_name, text);
}

// The handler was dropped between a send and its delivery (an exec, a
// reset at its end, the signal blocked across both), which then stopped
// the command: continued, and said once. Until it is seen stopped, a stop
// still pending, or under way in a thread that runs, may yet take hold: on
// a busy machine an exec can outlast many checks. A stop from elsewhere in
// that time cannot be told apart.
void undo_own_stop(struct watch *w)
{
	if (!w->stop_sent)
		return;
	if (w->state == 'T') {
		if (send_to(w, SIGCONT) == 0)
			say_stop_undone(w, "");
		w->stop_sent = 0;
	} else if (!w->pending && w->state != 'R') {
		w->stop_sent = 0;
	}
}

// The send of one interval, 0 or -1 with errno; not_sent when there was
// none to make. --only: sent only to a thread asleep at the site, and a
// thread that ended since the look is no end of the command.
constexpr int not_sent = 1;
int aim_and_send(struct watch *w)
{
	// A traced thread is stopped even by a signal it ignores, which
	// then cuts short a call that would never have seen it: under
	// --trace, none is sent that the kernel would discard untraced.
	if (w->r->trace && w->discarding)
		return not_sent;
	if (w->r->only == nullptr)
		return send_signal(w);
	const pid_t aimed = trace_aim();
	if (aimed == 0)
		return not_sent;
	if (syscall(SYS_tgkill, w->link.command, aimed, w->r->signal) == 0)
		return 0;
	if (errno == ESRCH && !command_ended(w))
		return not_sent;
	return -1;
}

// brivet's cycle: one interval, resumed when cut short, then one send;
// the first one interval after the handler was seen.
void signal_command(struct watch *w)
{
	const int64_t seen = monotonic_usecs();
	int64_t next_check = seen;
	for (;;) {
		sleep_interval_with(static_cast<int32_t>(w->r->usecs), wake_sleep, w);
		if (w->ended)
			return;
		const int64_t now = monotonic_usecs();
		// A stop signal is checked before every send: one sent after the
		// command dropped its handler (an exec, a reset at its end) would
		// stop it for good. Not caught, it is not sent.
		const int stops = stops_by_default(w->r->signal);
		if (w->status_fd >= 0 && (now >= next_check || stops)) {
			const int caught = check(w);
			next_check = now + check_every_usecs;
			if (stops && !caught) {
				undo_own_stop(w);
				continue;
			}
		}
		const int sent = aim_and_send(w);
		if (sent == not_sent)
			continue;
		if (sent == 0) {
			w->stop_sent = stops;
			// The spacing from the time read before each send.
			if (w->v.sent++ == 0)
				w->v.first_usecs = monotonic_usecs() - seen;
			else
				spacing_add(&w->spacing, now - w->last_send);
			w->last_send = now;
		} else if (errno == ESRCH) {
			w->ended = 1;
			return;
		} else {
			send_failed(w, errno);
		}
	}
}

// STOP: no handler to wait for, and nothing a check of the signal state
// would say; the cycle looks at the command's threads itself.
void stop_command(struct watch *w)
{
	struct proc_status s {};
	if (proc_status_read(w->status_fd, &s) == 0)
		memcpy(w->v.name, s.name, sizeof w->v.name);
	const struct stop_target target = {
	    w->link.command,
	    w->task_fd,
	    [](void *context, int signal) {
		    return send_to(static_cast<const struct watch *>(context), signal);
	    },
	    w,
	    0,
	    0,
	    0};
	if (stop_cycles(w->r->usecs, &target, w->r->guard, wake_sleep, w, &w->ended, &w->v) != 0)
		w->ended = 1;
}

void tree_failed(void *context, int error)
{
	send_failed(static_cast<struct watch *>(context), error);
}

// -a: the spacing of the sends to the command, as without -a.
void tree_sent(void *context, int64_t at)
{
	auto *w = static_cast<struct watch *>(context);
	if (w->last_send > 0)
		spacing_add(&w->spacing, at - w->last_send);
	w->last_send = at;
}

// -a: the command's own warning, when no process of the tree catches the
// signal either.
void tree_waiting(void *context)
{
	auto *w = static_cast<struct watch *>(context);
	struct proc_status s {};
	if (proc_status_read(w->status_fd, &s) != 0)
		return;
	memcpy(w->v.name, s.name, sizeof w->v.name);
	warn(w, &s);
}

// -a: every process of the tree, each waited for as the command is alone.
void signal_tree(struct watch *w)
{
	struct tree_run t {};
	t.r = w->r;
	t.command = w->link.command;
	t.pidfd = w->link.pidfd;
	t.ended = &w->ended;
	t.sleep = wake_sleep;
	t.context = w;
	t.failed = tree_failed;
	t.command_sent = tree_sent;
	t.still_waiting = tree_waiting;
	t.stop_continued = [](void *context, int command) {
		say_stop_undone(static_cast<struct watch *>(context),
				command ? "" : "a process of ");
	};
	t.v = &w->v;
	tree_signal(&t);
}

// The run itself: the tree with -a, the stop cycle with STOP, else the
// command alone once it catches the signal.
void signal_run(struct watch *w)
{
	const int stop = w->r->signal == SIGSTOP;
	if (w->r->all) {
		signal_tree(w);
		return;
	}
	if (w->r->expect_handler && !stop)
		await_handler(w);
	if (w->ended)
		return;
	w->v.signalling = 1;
	if (stop)
		stop_command(w);
	else
		signal_command(w);
}

// 0 once the command runs: its exec closes the channel's only other end,
// which no one else can open (it is a socket). Until
// then /proc shows brivet-run, not the command. 1 when the exec failed
// (brivet-run writes a byte first, and reports it itself); -1 when the
// command is gone instead.
int await_exec(struct watch *w, int exec_done)
{
	struct pollfd p = {exec_done, POLLIN, 0};
	int result = -1;
	for (;;) {
		if (poll(&p, 1, exec_look_ms) > 0) {
			char byte = 0;
			ssize_t n = 0;
			while ((n = read(exec_done, &byte, 1)) < 0 && errno == EINTR) {
			}
			result = n == 1 ? 1 : 0;
			break;
		}
		if (command_ended(w))
			break;
	}
	close(exec_done);
	return result;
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
// /dev/null, in their place, was opened before the fork.
template <size_t N> void drop_descriptors(const int (&keep)[N])
{
	if (dup_onto(null_fd, STDIN_FILENO) != 0 || dup_onto(null_fd, STDOUT_FILENO) != 0) {
		write_failure("dup2", errno);
		_exit(status_failed);
	}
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
	path_of(path, sizeof path, "/proc/", w->link.command, "");
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return -1;
	w->status_fd = openat(dir, "status", O_RDONLY | O_CLOEXEC);
	w->task_fd = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	w->wchan_fd = openat(dir, "wchan", O_RDONLY | O_CLOEXEC);
	w->stat_fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
	close(dir);
	if (w->status_fd < 0 || w->task_fd < 0 || command_ended(w))
		return -1;
	return 0;
}

// With -c: whose handler the run was tested with, from the checks and from
// the library's look at the last program's end.
int handler_seen(const struct watch *w)
{
	const auto at_exit = __atomic_load_n(&w->counter->handler_at_exit, __ATOMIC_RELAXED);
	if (w->other_took > 0 || at_exit == PRELOAD_AT_EXIT_OTHER)
		return handler_own;
	if (w->library_took > 0 || at_exit == PRELOAD_AT_EXIT_OURS)
		return handler_preloaded;
	return handler_unknown;
}

void report(struct watch *w)
{
	if (w->forged)
		return;
	w->v.ran_usecs = w->late ? -1 : monotonic_usecs() - w->started;
	w->v.median_usecs = spacing_median(&w->spacing);
	if (w->counter != nullptr) {
		w->v.preloaded =
		    static_cast<int>(__atomic_load_n(&w->counter->loaded, __ATOMIC_RELAXED));
		w->v.handled =
		    static_cast<int64_t>(__atomic_load_n(&w->counter->handled, __ATOMIC_RELAXED));
		if (__atomic_load_n(&w->counter->interrupt_known, __ATOMIC_RELAXED) != 0)
			w->v.interrupted = static_cast<int64_t>(
			    __atomic_load_n(&w->counter->interrupted, __ATOMIC_RELAXED));
		w->v.handler = handler_seen(w);
	} else if (w->r->library != nullptr) {
		// No counter: a handler seen is all there is to go by.
		w->v.preloaded = w->v.signalling;
	}
	const struct process_report *reports = tree_reports();
	const size_t processes = w->v.all ? w->v.processes : 0;
	if (w->verdict_fd >= 0) {
		(void)write_all(w->verdict_fd, &w->v, sizeof w->v);
		// In packets of a few, each well within a socket's buffer.
		constexpr size_t per_packet = 32;
		for (size_t at = 0; at < processes; at += per_packet)
			(void)write_all(w->verdict_fd, reports + at,
					std::min(per_packet, processes - at) * sizeof reports[0]);
		if (w->v.traced)
			(void)write_all(w->verdict_fd, trace_result(),
					sizeof(struct trace_summary));
		return;
	}
	char line[message_size];
	write_message(line, verdict_line(w->r, &w->v, line, sizeof line));
	if (w->r->verbose && processes > 0) {
		static char text[message_size];
		write_message(text, process_lines(w->r, reports, processes, text, sizeof text));
	}
	if (w->v.traced) {
		char who[shown_size];
		command_shown(w->r->command[0], w->v.name, who, sizeof who);
		static char text[message_size];
		write_message(
		    text, trace_lines(trace_result(), w->r->verbose, 0, who, text, sizeof text));
	}
}

[[noreturn]] void run_child(const struct run_request *r, const struct command_link *link,
			    int exec_done, int verdict_fd, int counter_fd,
			    struct preload_counter *counter)
{
	struct watch w {};
	w.r = r;
	w.counter = counter;
	w.link = *link;
	for (const int fd : {link->pidfd, link->end_fd})
		if (fd >= 0)
			w.ends[w.end_count++] = {fd, POLLIN, 0};
	w.status_fd = -1;
	w.task_fd = -1;
	w.wchan_fd = -1;
	w.stat_fd = -1;
	w.verdict_fd = verdict_fd;
	w.v.size = sizeof w.v;
	w.v.first_usecs = -1;
	w.v.handled = -1;
	w.v.interrupted = -1;
	w.v.median_usecs = -1;
	w.v.stop.median_usecs = -1;

	// Signals to the whole process group (^C, timeout, kill -TERM -PGID)
	// are for the command, whose shutdown goes on being signalled for a
	// while; brivet-run -s hands on those sent to it alone.
	(void)::signal(SIGQUIT, SIG_IGN);
	keeper_id = link->keeper;
	struct sigaction shutdown {};
	shutdown.sa_sigaction = note_shutdown;
	shutdown.sa_flags = SA_SIGINFO;
	sigemptyset(&shutdown.sa_mask);
	sigset_t ends;
	sigemptyset(&ends);
	for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
		sigaction(signal, &shutdown, nullptr);
		sigaddset(&ends, signal);
	}
	// Blocked in a parent across the fork, those sent meanwhile come now.
	sigprocmask(SIG_UNBLOCK, &ends, nullptr);
	// brivet-run -s holds the command until this process exists.
	if (link->keeper > 0 && !r->trace)
		(void)!send(exec_done, "g", 1, MSG_NOSIGNAL);
	// Its lines are best effort; a reader of standard error that has gone
	// must not end it before its verdict.
	(void)::signal(SIGPIPE, SIG_IGN);
	// The default 50 us of timer slack would be added to every sleep.
	prctl(PR_SET_TIMERSLACK, 1UL);

	// --trace: seized before the exec, which it then sees; where it cannot
	// be, the command says why and nothing runs.
	if (r->trace && trace_seize(link->command, exec_done, r->signal, r->all) != 0)
		_exit(0);
	if (r->trace)
		aim_start(r->only, link->command);
	const int exec = await_exec(&w, exec_done);
	// The exec failed: brivet-run says so, and nothing was run.
	if (exec == 1)
		_exit(0);
	w.ended = exec != 0;
	int keep[] = {verdict_fd, counter_fd, link->pidfd, link->end_fd, stop_guard_kept(r->guard)};
	std::sort(std::begin(keep), std::end(keep));
	drop_descriptors(keep);
	w.started = link->started;
	if (!w.ended)
		w.ended = command_ended(&w);
	// Nothing of the command was seen running: when it ended is not known.
	w.late = w.ended;
	if (!w.ended && r->check_state) {
		const int opened = open_checks(&w);
		const int error = errno;
		if (opened == 0) {
			w.v.checked = 1;
		} else if (!command_ended(&w)) {
			char path[sizeof "/proc/2147483647"];
			path_of(path, sizeof path, "/proc/", link->command, "");
			write_failure(path, error);
			// No handler can be seen: the run is reported as untested.
			while (!w.ended && r->expect_handler)
				wake_sleep(static_cast<uint32_t>(usecs_per_sec), &w);
		} else {
			w.ended = 1;
			w.late = 1;
		}
	}
	if (!w.ended)
		signal_run(&w);
	if (r->trace) {
		trace_finish(w.started);
		w.v.traced = 1;
		w.v.aimed = r->only != nullptr;
		w.v.aimed_cut = trace_result()->aim_cut;
	}
	// Signalling stopped after a shutdown: the verdict waits for its end.
	if (w.v.stopped_by != 0)
		while (ppoll(w.ends, w.end_count, nullptr, nullptr) <= 0 && !command_ended(&w)) {
		}
	report(&w);
	_exit(0);
}

// The helper's report of the child it forked: its id, or -errno.
int read_helper(int fd)
{
	int value = 0;
	return read_all(fd, &value, sizeof value) == 0 ? value : -EAGAIN;
}

// Forks the helper, which forks the child and hands back its id, or
// -errno, and exits; reaps it. The child's id, or -errno.
int start_helper(const struct run_request *r, const struct command_link *link,
		 const int (&exec_done)[2], const int (&helper_pipe)[2], int verdict_fd,
		 int counter_fd, struct preload_counter *counter, const sigset_t *mask)
{
	const pid_t helper = fork();
	if (helper == 0) {
		close(exec_done[1]);
		close(helper_pipe[0]);
		const pid_t child = fork();
		if (child == 0) {
			close(helper_pipe[1]);
			sigprocmask(SIG_SETMASK, mask, nullptr);
			run_child(r, link, exec_done[0], verdict_fd, counter_fd, counter);
		}
		const int said = child > 0 ? child : -errno;
		(void)!write(helper_pipe[1], &said, sizeof said);
		_exit(0);
	}
	const int error = errno;
	close(exec_done[0]);
	close(helper_pipe[1]);
	if (helper < 0)
		return -error;
	(void)reap(helper, nullptr);
	return read_helper(helper_pipe[0]);
}

} // namespace

int signaller_prepare(const char *program, int check_state, int all)
{
	if (open_null() != 0) {
		write_program_failure(program, "/dev/null", errno);
		return -1;
	}
	if (!check_state)
		return 0;
	// What the checks open for the command, tried on this process: a /proc
	// that hides them would leave every run untested.
	char children[sizeof "/proc/self/task/2147483647/children"];
	path_of(children, sizeof children, "/proc/self/task/", getpid(), "/children");
	for (const char *path : {"/proc/self/status", "/proc/self/stat", "/proc/self/task",
				 static_cast<const char *>(all ? children : nullptr)}) {
		if (path == nullptr)
			continue;
		const int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			write_program_failure(program, path, errno);
			return -1;
		}
		close(fd);
	}
	return 0;
}

namespace {
// The child, if there is one, ends without a word.
int start_failed(int exec_fd, int error)
{
	signaller_exec_failed(exec_fd);
	errno = error;
	return -1;
}

} // namespace

int signaller_start(const struct run_request *r, int verdict_fd)
{
	// A pidfd on this process, which becomes the command: the child holds
	// it, so it names the command alone from the start, before the helper
	// that forks it is gone.
	if (open_null() != 0)
		return -1;
	// The exec follows the helper's start at once: the command's start,
	// for the time it ran, however late the child comes to look.
	struct command_link link = {getpid(), pidfd_usable(getpid()), -1, 0, monotonic_usecs()};
	if (link.pidfd < 0) {
		errno = EPERM;
		return -1;
	}
	// With -c the command's library finds the counter through the child's
	// descriptor, in /proc, so that the command holds none of its own and
	// each program it executes finds the same one.
	struct preload_counter *counter = nullptr;
	const int counter_fd = r->library != nullptr ? preload_counter_create(&counter) : -1;
	// The command's exec closes the write end; until then the child must
	// not take this process's signal state for the command's.
	int exec_done[2];
	int helper_pipe[2];
	if (private_channel(exec_done) != 0)
		return -1;
	if (pipe2(helper_pipe, O_CLOEXEC) != 0) {
		const int error = errno;
		close(exec_done[0]);
		close(exec_done[1]);
		errno = error;
		return -1;
	}
	// The helper's end would leave SIGCHLD pending in the command where the
	// mask it inherits blocks it: blocked here, and taken unless it was
	// pending already.
	sigset_t chld;
	sigset_t saved;
	sigset_t pending;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, &saved);
	sigpending(&pending);
	const int was_pending = sigismember(&pending, SIGCHLD);

	int child =
	    start_helper(r, &link, exec_done, helper_pipe, verdict_fd, counter_fd, counter, &saved);
	close(link.pidfd);
	close(helper_pipe[0]);
	if (!was_pending) {
		const timespec none = {0, 0};
		while (sigtimedwait(&chld, nullptr, &none) == SIGCHLD) {
		}
	}
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	if (child > 0 && r->library != nullptr) {
		char path[sizeof "/proc/2147483647/fd/2147483647"] = "";
		if (counter_fd >= 0) {
			struct message_text t {};
			message_start(&t, path, sizeof path);
			message_add(&t, "/proc/");
			message_add_number(&t, child);
			message_add(&t, "/fd/");
			message_add_number(&t, counter_fd);
		}
		if (preload_environment(r->library, r->all ? 0 : getpid(), r->signal, path) != 0)
			child = -errno;
	}
	// A reader that knows only the command learns the child's id before
	// the exec, which waits until it has.
	constexpr int introduction_wait_ms = 5000;
	if (child > 0 && verdict_fd >= 0 &&
	    verdict_introduce(verdict_fd, child, introduction_wait_ms) != 0)
		child = -errno;
	if (counter_fd >= 0 && child <= 0)
		close(counter_fd);
	if (child <= 0)
		return start_failed(exec_done[1], -child);
	if (r->trace)
		(void)trace_allow(exec_done[1], "brivet-run");
	return exec_done[1];
}

void signaller_exec_failed(int exec_fd)
{
	// With no child left to read it, no SIGPIPE either.
	(void)!send(exec_fd, &exec_failed_byte, 1, MSG_NOSIGNAL);
	close(exec_fd);
}

pid_t signaller_beside(const struct run_request *r, pid_t command, int64_t started, int exec_done,
		       int counter_fd, struct preload_counter *counter, int *end_fd,
		       int *verdict_fd)
{
	int end[2];
	int verdict[2];
	if (open_null() != 0 || private_channel(end) != 0)
		return -1;
	if (verdict_channel(verdict) != 0) {
		const int error = errno;
		close(end[0]);
		close(end[1]);
		errno = error;
		return -1;
	}
	// The caller's child until it reaps it: pinned either way.
	const struct command_link link = {command, pidfd_usable(command), end[0], getpid(),
					  started};
	const pid_t child = fork();
	if (child == 0) {
		close(end[1]);
		close(verdict[0]);
		run_child(r, &link, exec_done, verdict[1], counter_fd, counter);
	}
	const int error = errno;
	if (link.pidfd >= 0)
		close(link.pidfd);
	close(end[0]);
	close(verdict[1]);
	if (child < 0) {
		close(end[1]);
		close(verdict[0]);
		errno = error;
		return -1;
	}
	*end_fd = end[1];
	*verdict_fd = verdict[0];
	return child;
}
