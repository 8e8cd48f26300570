// SPDX-License-Identifier: ISC
// brivet-run's core, shared with brivet-hunt: the operands' rules, the
// messages, and running a command under signals from its own child, which
// reports what the run tested.
//
// brivet-run and brivet-hunt start no threads, and this code relies on it.
// A fork copies the calling thread alone, so with no other thread no lock
// (malloc's, stdio's) can be left held in a child; the code between fork
// and exec still keeps to async-signal-safe calls (the environment and the
// messages built without the heap or stdio), and the signalling child and
// brivet-hunt's keepers, forks that never execute, are whole processes of
// their own. Signal masks
// are per thread: set in the one thread, a mask holds for the process, so
// a process-directed signal (SIGCHLD, SIGINT, SIGTERM) arrives only where
// that thread unblocks it (sigtimedwait, ppoll). And every waitpid, even
// brivet-hunt's keeper's waitpid(-1), reaps children no other thread waits
// for.
#ifndef BRIVET_RUNNER_H
#define BRIVET_RUNNER_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The signal that text names, in either case, with or without SIG ("USR1",
// "sigusr1", "RTMIN+3", "RTMAX-1"), or a plain decimal number with nothing
// before or after it; 0 when it names none from 1 to SIGRTMAX, or names one
// that the C library keeps for itself.
int signal_from_text(const char *text);

// 1 for a signal the C library keeps for its threads (32 and 33 on glibc):
// sending it breaks the command in ways that have nothing to do with EINTR.
int signal_kept(int signal);

// Why signal_from_text refused text: "no such signal", or that the C
// library keeps it.
const char *signal_refusal(const char *text);

// The signal's name with its SIG prefix: SIGUSR1, SIGRTMIN+3, SIGRTMAX-1,
// or SIG32 for one with no name.
void signal_name(int signal, char *name, size_t size);
constexpr size_t signal_name_size = sizeof "SIGRTMAX-2147483647";

// The name of each signal from 1 to SIGRTMAX that has one, without SIG,
// one a line, as kill -l gives them: HUP ... SYS, RTMIN, RTMIN+1 ... RTMAX.
// Returns the length written to text, within size.
size_t signal_list(char *text, size_t size);

// An interval: decimal digits alone (microseconds), or followed by one
// unit, us, ms or s; 10 us to 1 s. 0 with *usecs set, else -1.
int usecs_from_text(const char *text, uint32_t *usecs);

// Each message is built whole, then written with one write(2), so that it
// never interleaves with the command's output. Names in it are escaped and
// cut at name_max bytes, so that the line always ends.
constexpr size_t message_size = 8192;
constexpr size_t name_max = 512;
void write_message(const char *text, int length);

// text as it may stand in a message: control and non-printing bytes, and
// backslashes, written as C escapes (\n, \t, \\, \xHH), valid UTF-8 kept,
// and cut after name_max bytes of text with "...". Always ends in '\0'.
void escape_name(const char *text, char *out, size_t size);
constexpr size_t escaped_size = name_max * 4 + sizeof "...";

// The size of a process's name in /proc, '\0' included.
constexpr size_t comm_size = 16;

// The command in a message: as given, quoted and escaped, and, where the
// program running now has another name (a shell that executed a program,
// env that executed python), that name too: 'bash' (now 'sleep').
void command_shown(const char *given, const char *running, char *out, size_t size);
constexpr size_t shown_size = 2 * escaped_size + sizeof "'' (now '')";

// Writes "brivet-run: 'what': " and the error's text as one line.
void write_failure(const char *what, int error);
// The same with another program's name: "program: 'what': text".
void write_program_failure(const char *program, const char *what, int error);

// Text built in a fixed buffer without stdio, the heap or the locale, so
// that it may be built between fork and exec: pieces appended and cut at
// the buffer's end (cut set), the text always ended with '\0'.
struct message_text {
	char *data;
	size_t size;
	size_t length;
	int cut;
};
void message_start(struct message_text *t, char *data, size_t size);
void message_add(struct message_text *t, const char *piece);
void message_add_number(struct message_text *t, int64_t number);

// strerror's text for error, as in the C locale, from the C library's own
// table (no locale to load); "Unknown error N", built in buffer, for an
// errno it does not know.
const char *error_text(int error, char *buffer, size_t size);

// 1 when /proc is mounted for this process's PID namespace, which the
// checks of the command's signal state need.
int proc_usable();

// -c: the preload library that gives the command a handler of its own.
// The counter it shares is in preload/counter.h.
struct preload_counter;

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
	// yet undone, so that brivet-run -s undoes it if the child dies; may
	// be nullptr.
	struct stop_guard *guard;
	int trace; // --trace: the signalling child traces the command (trace.h)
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

// The stop-and-continue cycle (signal STOP): the command is stopped, and
// continued as soon as every one of its threads has stopped.
struct stop_counts {
	uint64_t overran;      // stops not whole within the bound, continued anyway
	uint64_t left_alone;   // cycles skipped: found stopped by another
	uint64_t sleeping;     // completed cycles with a thread in a call (state S)
	int64_t median_usecs;  // from SIGSTOP sent to the stop seen whole; -1: none
	int64_t stopped_usecs; // from each SIGSTOP to its SIGCONT, summed
	int64_t cpu_usecs;     // the signalling child's own CPU, user and system
	uint64_t parent_told;  // -a: stops and continues whose SIGCHLD went to a parent in the tree
};

// What the signalling child saw, from the command's start to its end. It
// reaches brivet-run -s and brivet-hunt whole, through a pipe.
struct verdict {
	uint32_t size;        // sizeof (struct verdict): a shorter record is none
	int signalling;       // it began: the handler was seen, or none was expected
	int checked;          // the command's state could be read
	uint64_t sent;        // sends that succeeded
	uint64_t failed;      // sends that failed
	int first_error;      // errno of the first failed send
	uint64_t checks;      // checks of the command's state while signalling
	uint64_t blocked;     // of those, with the signal blocked or still pending
	int64_t ran_usecs;    // from the command's start to its end
	int64_t first_usecs;  // from the handler seen to the first send; -1: none
	int preloaded;        // with -c: 1 when the library loaded, else 0
	int64_t handled;      // with -c: signals its handler took; -1: unknown
	char name[comm_size]; // the program running last (its Name in /proc)
	// What the checks found, beside blocked, each a count of checks:
	uint64_t uncaught;        // the signal not caught (never counted with -n)
	uint64_t discarded;       // its action to ignore it, and not blocked
	uint64_t uninterruptible; // pending while the thread was in state D
	uint64_t sleeping;        // the thread asleep in a call (state S)
	// With -c: signals that cut a system call short; -1: unknown.
	int64_t interrupted;
	int handler;             // with -c: the handler the checks saw (below)
	int64_t median_usecs;    // the median spacing of the sends; -1: too few
	struct stop_counts stop; // STOP alone; sent is its completed cycles
	int all;                 // -a: the processes' reports follow the record
	uint32_t processes;      // -a: how many process_report records follow
	uint32_t reached;        // -a: processes really signalled (each as a run alone)
	uint32_t beyond;         // -a: processes not followed: the table was full
	uint32_t others;         // without -a: processes the command started, unsignalled
	int traced;              // --trace: a trace_summary follows the reports
	int aimed;               // --only: the signals were aimed at one site
	uint64_t aimed_cut;      // --only: calls cut short there
};

// What verdict::handler says: the library's alone, the command's own at
// some point, or not known.
enum { handler_unknown = 0, handler_preloaded = 1, handler_own = 2 };

// The spacing of the sends, in microseconds: exact below 1024, within
// 1/64 of itself above, and everything past about 4 s in the last bucket.
constexpr size_t spacing_buckets = 1024 + 64 * 12;
struct spacing {
	uint32_t counts[spacing_buckets];
	uint64_t total;
};
void spacing_add(struct spacing *s, int64_t usecs);
// The lower median: exact below 1024 us, the middle of its bucket above;
// -1 for none.
int64_t spacing_median(const struct spacing *s);

// -a: why a process of the tree was not signalled.
enum process_why : int32_t {
	process_signalled = 0,
	process_caught_none = 1, // it never caught the signal
	process_blocked = 2,     // signalled, but blocked or pending at most checks
	process_ended_first = 3, // it caught the signal and ended before the first send
	process_merged = 4,      // ended processes folded into one, for room
};

// -a: what one process of the command's tree saw. brivet-run's child
// follows at most targets_max processes at a time.
constexpr size_t targets_max = 1024;
struct process_report {
	int32_t pid;
	int32_t why; // process_why
	char name[comm_size];
	uint64_t sent; // sends that succeeded
	uint64_t failed;
	int64_t lived_usecs; // from when it was first seen to its end
	uint64_t checks;
	uint64_t blocked;
	uint32_t threads;         // the most it had at a check
	uint32_t threads_reached; // threads that were sent signals
	uint32_t count;           // process_merged: how many; else 1
	int32_t root;             // 1 for the command itself
};

// Reads the reports that follow a verdict with -a, up to max of them, into
// reports; the number read.
size_t process_reports_read(int fd, const struct verdict *v, struct process_report *reports,
			    size_t max, int timeout_ms);

// -a -v: one line per process that lived longer than about one interval,
// grouped by name beyond about twenty. The length written.
int process_lines(const struct run_request *r, const struct process_report *reports, size_t n,
		  char *lines, size_t size);

// -a: the reports cut to at most max records (2 or more) in place, for a
// record of the run that must stay small: first those -v shows, then the
// others, each in its order, the command first; what is left folded into
// one merged record at the end, as the child folds ended processes when
// its table is full. The number kept.
size_t process_reports_fold(const struct run_request *r, struct process_report *reports, size_t n,
			    size_t max);

// Blocked or still pending at most of the checks, and checks enough to
// tell: a signal that hardly reached a handler, in a run or, with -a, in
// one process of it.
int mostly_blocked(uint64_t blocked, uint64_t checks);

// What a run tested, decided from the verdict's counts by verdict_kind_of
// alone: the line the run ends with, brivet-run -s's status 125 and
// brivet-hunt's untested runs all follow from it.
enum verdict_kind {
	verdict_tested = 0,
	verdict_never_caught, // no signal sent: the command never caught it
	verdict_ended_first,  // no signal sent: it ended before the first
	verdict_blocked,      // blocked or pending at most checks (-a: in every process)
	verdict_discarded,    // the signal's action was to ignore it at most checks
	verdict_uncaught,     // not caught at most checks
	verdict_not_handled,  // -c: many sent and the library's handler took none
	verdict_not_met,      // --only: no call at the site was cut short
};
enum verdict_kind verdict_kind_of(const struct verdict *v);
// The kind as a word for programs: "no_signal" (either kind with none
// sent), "blocked", ...; "" for a run that tested.
const char *verdict_kind_word(enum verdict_kind kind);

// 1 when the run tested little or nothing: its kind is not verdict_tested.
int verdict_untested(const struct verdict *v);

// The line a run ends with: with -v always; otherwise only when it was
// untested or sends failed. Its length, 0 when there is none.
int verdict_line(const struct run_request *r, const struct verdict *v, char *line, size_t size);

// How the signalling child knows the command: its id, a pidfd on it (-1
// where pidfds are refused), and in the sibling form one end of a channel
// that the parent closes once the command has ended, and that parent's id,
// which keeps the command's id its own until the child is done.
struct command_link {
	pid_t command;
	int pidfd;
	int end_fd;   // -1 but in the sibling form
	pid_t keeper; // 0 but in the sibling form
};

// A pidfd on pid through which a signal can be sent (tried with signal 0,
// which delivers nothing), or -1 where the kernel or a sandbox refuses
// either. errno is left as it was.
int pidfd_usable(pid_t pid);

// In the process that is about to exec the command: starts the child that
// signals this process, once it catches the signal, and reports at the
// command's end, to verdict_fd when that is not -1, else as a line on
// standard error. A helper forks the child and exits at once, and is reaped
// here, so that the child is no child of the command. The exec must follow;
// the child waits for it. Returns the command's end of the exec channel, for
// exec_command, or -1 with errno set (EPERM: pidfds are refused, and the
// sibling form must be used).
int signaller_start(const struct run_request *r, int verdict_fd);

// The sibling form: forks the child beside command, which the caller forked
// and keeps unreaped until the child is done (waitid with WNOWAIT), so that
// its id stays its own even without a pidfd. exec_done is the read end of
// the command's exec channel. The child's id, with in *end_fd the end to close
// once the command has ended, and in *verdict_fd the read end on which the
// verdict comes; -1 with errno set.
pid_t signaller_beside(const struct run_request *r, pid_t command, int exec_done, int counter_fd,
		       struct preload_counter *counter, int *end_fd, int *verdict_fd);

// The sibling form whole, as brivet-run -s runs it: the command, given the
// signal mask mask, and its signalling child, both children of this
// process. 0, or -1 with errno set.
struct beside_run {
	pid_t command;
	pid_t child;
	int end_fd;
	int verdict_fd;
	int counter_fd; // with -c: held here, where the command finds it
};
int spawn_beside(const struct run_request *r, const sigset_t *mask, struct beside_run *b);

// The exec failed: the child ends without a word.
void signaller_exec_failed(int exec_fd);

// Executes command in this process, which the child signals. Where that
// fails it tells the child, writes why, and exits 127 for a command not
// found, else 126, as env does.
[[noreturn]] void exec_command(char *const *command, int exec_fd);

// The same for any program: where the exec fails, it tells the signalling
// child (exec_fd, -1 for none) and the start channel (start_fd, -1 for
// none) before it writes "program: 'command': why" and exits 127 or 126.
// Safe between fork and exec: it searches PATH as execvp does, with
// execve alone.
[[noreturn]] void exec_or_exit(char *const *command, const char *program, int exec_fd,
			       int start_fd);

// Before a fork whose child calls exec_or_exit for command: the room for
// running a file of no executable format under /bin/sh, as execvp does,
// which the child cannot take from the heap. 0, or -1 with errno set.
// Without it such a file fails with ENOEXEC.
int exec_prepare(char *const *command);

// Where a command started by spawn_signalled reads and writes: each
// descriptor is dup'ed onto 0, 1 and 2; own_group puts it in a new process
// group of its own.
struct spawn_streams {
	int in;
	int out;
	int err;
	int own_group;
};

// Where a command started by spawn_signalled could not be started, what
// its start channel carries before the command exits: whether its exec
// failed (else its signalling child could not be started), and errno.
struct start_failure {
	int exec_failed;
	int error;
};

// Forks the command, with its signalling child, as brivet-run -s does.
// Returns the command's id and, in *verdict_fd, the read end of a pipe on
// which its verdict comes, and in *start_fd the read end of its start
// channel (a pipe that its exec closes, and that carries a start_failure
// where the command could not be started); -1 with errno set when it
// cannot fork. A command that cannot be started also writes the failure
// line to its standard error and exits 126 or 127.
pid_t spawn_signalled(const struct run_request *r, const struct spawn_streams *streams,
		      int *verdict_fd, int *start_fd);

// Reads the verdict from fd, waiting up to timeout_ms for its writer to
// finish. 0 with *v filled; -1 when none came whole.
int verdict_read(int fd, struct verdict *v, int timeout_ms);

// The channel the verdict comes through: a socket pair, which, unlike a
// pipe, cannot be opened anew through /proc/PID/fd/N, so that the command
// cannot write a record of its own into it. Close-on-exec, as pipe2 with
// O_CLOEXEC; 0, or -1 with errno set.
int verdict_channel(int fds[2]);

// What the command's side tells the signalling child (the exec happened or
// failed; the command has ended), through a socket pair for the same
// reason: opened anew through /proc, a pipe would let the command write a
// byte that ends the child early. Close-on-exec; 0, or -1 with errno set.
int private_channel(int fds[2]);

// --json: the verdict as one JSON object (brivet-run(1) documents each
// field), to fd. have: whether the child's account came; status: the
// command's wait status; with -a, the processes' reports that followed
// the verdict. 0, or -1 with errno set.
constexpr int json_format_version = 1;
// trace_fields: --trace's fields, from trace_json_fields, or nullptr.
int verdict_json(int fd, const struct run_request *r, const struct verdict *v, int have, int status,
		 const struct process_report *reports, size_t processes,
		 const char *trace_fields = nullptr);

// The library's path, relative to this program's own executable as
// installed (<bindir>/../<libdir>/brivet/preload/), else as built
// (<exe dir>/<libdir>/brivet/preload/). 0 with path filled; -1 when it is
// not there, or in a build that leaves the library out.
int preload_find(char *path, size_t size);

// Whether the preload can reach command, found as execvp would: 0 when it
// can, or when the command cannot be found or read (the exec reports it);
// else -1 and in why one short phrase for the refusal line ("is statically
// linked", "is set-user-ID", "is a 32-bit program", ...).
int preload_refusal(const char *command, const char *library, char *why, size_t size);

// nullptr when LD_PRELOAD can carry the library's path, else why not: the
// loader splits it at spaces and colons.
const char *preload_path_refusal(const char *library);

// -c, before anything runs: the library found (into library), its path
// one LD_PRELOAD can carry, and command one it can reach. 0, or -1 once
// the refusal is written as program's line.
int preload_check(const char *program, const char *command, char *library, size_t size);

// Puts LD_PRELOAD (library in front of the user's own) and BRIVET_PRELOAD
// (PID:SIGNAL:COUNTER:REST) in the command's environment; counter_path may
// be empty, and pid 0 gives the handler to every process of the tree. 0, or
// -1 with errno. Where preload_prepare came first, into the environment it
// prepared, without the heap or setenv, so that it may run between fork
// and exec; else into this process's own, with setenv.
int preload_environment(const char *library, pid_t pid, int signal, const char *counter_path);

// Before a fork whose child will call preload_environment: a copy of this
// process's environment with room for its two variables. 0, or -1 with
// errno.
int preload_prepare();

// The environment the command is executed with: the prepared one, else
// this process's own.
char **command_environment();

// A new counter: a memfd (close-on-exec) of the struct's size, mapped
// shared into *counter, its magic set. The descriptor, or -1 with errno and
// *counter nullptr. Made before the signalling child is forked, so that
// the child inherits the mapping; the command's library maps the same
// memfd, found through /proc.
int preload_counter_create(struct preload_counter **counter);

#endif
