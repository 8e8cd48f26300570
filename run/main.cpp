// SPDX-License-Identifier: ISC
// brivet-run: runs a command under signals from a child of its own. A
// helper forks that child and exits; the child signals the command once it
// catches the signal, and this process becomes the command, keeping its
// id, streams and exit status. With -s it stays the command's parent
// instead, the child beside it, and its exit status also says when the run
// tested nothing.
#include "channel.h"
#include "child.h"
#include "json.h"
#include "options.h"
#include "preload.h"
#include "proc.h"
#include "request.h"
#include "signals.h"
#include "spawning.h"
#include "stop.h"
#include "system.h"
#include "text.h"
#include "trace.h"
#include "units.h"
#include "usecs.h"
#include "verdict.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// As env and timeout: the wrapper's own failure (126 and 127, a command
// not runnable or not found, come from exec_command).
constexpr int status_signalled = 128;

// The signalling child writes its verdict as the command ends.
constexpr int verdict_wait_ms = 2000;

constexpr char program[] = "brivet-run";

constexpr char usage_text[] =
    "usage: brivet-run [-acnsv] [--json FILE] usecs signal command [argument ...]\n"
    "       brivet-run -l | --help | --version\n"
    "usecs -- interval between signals, 10us to 1s: 100, 100us, 10ms, 1s\n"
    "signal -- name or number of the signal to send: USR1, SIGRTMIN+3, 10\n"
    "STOP -- stop the command and continue it, each interval; implies -s\n"
    "-a, --all -- signal every process the command starts, and every thread\n"
    "-c, --preload -- give the command a handler for the signal, if it has none\n"
    "-n, --no-wait -- signal at once, without waiting for the command to catch it\n"
    "-s, --stay -- stay the command's parent; exit 125 when the run tested nothing\n"
    "-v, --verbose -- say what the run tested, always\n"
    "-l, --list -- list the signal names\n"
    "--json FILE -- write the verdict to FILE as JSON, once the command ends\n"
    "--trace -- trace the command: which calls each signal cut short, and where\n"
    "--only SITE -- with --trace, signal only while a call at SITE can be cut short:\n"
    "  a function, function+0xOFFSET, or file:line, as the trace names sites\n"
    "Long options may be shortened to a prefix that names one; -- ends options.\n"
    "Exit status: the command's, or when it dies by a signal, the same death;\n"
    "  125  brivet-run's own failure: wrong arguments, no /proc, -c refused, a\n"
    "       --json file or the verdict line not written; with -s, a run that\n"
    "       succeeded but tested nothing\n"
    "  126  the command was found but could not be run\n"
    "  127  the command was not found\n";

// By the number of operands given.
constexpr const char *missing_operands[] = {"usecs, signal and command are missing",
					    "signal and command are missing", "command is missing"};

struct options {
	struct run_choices run;
	int stay;         // -s
	int preload;      // -c
	const char *json; // --json FILE, else nullptr
};

// A wrong command line: the cause on one line, then where to find the
// usage.
[[noreturn]] void usage_exit(const char *argument, const char *reason)
{
	if (argument == nullptr) {
		usage_line(program, reason);
	} else {
		char name[escaped_size];
		escape_name(argument, name, sizeof name);
		char cause[message_size];
		(void)snprintf(cause, sizeof cause, "'%s': %s", name, reason);
		usage_line(program, cause);
	}
	exit(status_failed);
}

[[noreturn]] void fail(const char *what, int error, int status)
{
	write_failure(what, error);
	exit(status);
}

// --help, --version, -l: their text, or a line saying why it was not
// written.
[[noreturn]] void say_and_exit(const char *text, size_t length)
{
	exit(output_write(program, STDOUT_FILENO, text, length) == 0 ? 0 : status_failed);
}

// STOP is a cycle of its own, which needs no handler and which a handler
// does not change. It needs this process to stay the command's parent: a
// shell that saw its job stop would take the terminal back.
void stop_rules(const char *argument, struct options *o)
{
	const int signal = o->run.signal;
	if (signal == SIGSTOP) {
		if (o->run.nowait)
			usage_exit(argument,
				   "a stop-and-continue cycle waits for no handler; drop -n");
		if (o->preload)
			usage_exit(argument, "no handler changes a stop; drop -c");
		o->stay = 1;
		return;
	}
	// Sent at once to a command that does not catch it, it would stop the
	// command with nothing to continue it.
	if (o->run.nowait && (signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU))
		usage_exit(argument, "would stop a command that does not catch it, for ever; "
				     "without -n brivet-run waits for a handler, and STOP stops "
				     "and continues");
}

// --trace: the tracer is the signalling child; the stop cycle, whose stops
// a tracer would have to take part in, is not traced.
void trace_rules(const char *signal, const struct options *o)
{
	if (o->run.only != nullptr && !o->run.trace)
		usage_exit(o->run.only, "--only aims through the trace; add --trace");
	// -a's processes come and go; the aim follows the command's threads.
	if (o->run.only != nullptr && o->run.all)
		usage_exit(o->run.only, "--only aims at the command's own threads; drop -a");
	if (!o->run.trace)
		return;
	if (o->run.signal == SIGSTOP)
		usage_exit(signal, "the stop-and-continue cycle cannot be traced: a traced "
				   "process's stop is its tracer's to see; drop --trace");
	char why[message_size];
	if (trace_refusal(o->run.command[0], why, sizeof why) != 0) {
		char name[escaped_size];
		escape_name(o->run.command[0], name, sizeof name);
		char line[message_size];
		const int n =
		    snprintf(line, sizeof line, "brivet-run: --trace: '%s' %s\n", name, why);
		write_message(line, n);
		exit(status_failed);
	}
}

// --json FILE: the verdict's file.
void json_rules(const char *json)
{
	// The command's own output would mix with it.
	if (strcmp(json, "-") == 0)
		usage_exit(json, "--json needs a file: on standard output the verdict would mix "
				 "with the command's own output");
	if (*json == '\0')
		usage_exit(nullptr, "--json needs a file name");
}

enum { opt_json = 256, opt_help, opt_version, opt_trace, opt_only };

// One option: its effect on *o, or the text it asks for and the exit.
void read_option(int c, const struct option_fault *f, struct options *o)
{
	switch (c) {
	case 'a':
		o->run.all = 1;
		break;
	case 'c':
		o->preload = 1;
		break;
	case 'n':
		o->run.nowait = 1;
		break;
	case 's':
		o->stay = 1;
		break;
	case 'v':
		o->run.verbose = 1;
		break;
	case 'l': {
		char text[message_size];
		say_and_exit(text, signal_list(text, sizeof text));
	}
	case opt_json:
		json_rules(optarg);
		o->json = optarg;
		break;
	case opt_trace:
		o->run.trace = 1;
		break;
	case opt_only:
		if (*optarg == '\0')
			usage_exit(nullptr, "--only needs a site: a function, function+0xOFFSET or "
					    "file:line");
		o->run.only = optarg;
		break;
	case opt_help:
		say_and_exit(usage_text, sizeof usage_text - 1);
	case opt_version: {
		constexpr char version[] = "brivet-run (brivet) " BRIVET_VERSION "\n";
		say_and_exit(version, sizeof version - 1);
	}
	case ':':
		if (f->option == opt_json)
			usage_exit(f->word, "needs a file to write the verdict to");
		if (f->option == opt_only)
			usage_exit(f->word,
				   "needs a site: a function, function+0xOFFSET or file:line");
		usage_exit(nullptr, f->cause);
	default:
		usage_exit(nullptr, f->cause);
	}
}

struct options read_arguments(int argc, char **argv)
{
	static const struct option longs[] = {{"all", no_argument, nullptr, 'a'},
					      {"preload", no_argument, nullptr, 'c'},
					      {"no-wait", no_argument, nullptr, 'n'},
					      {"stay", no_argument, nullptr, 's'},
					      {"verbose", no_argument, nullptr, 'v'},
					      {"list", no_argument, nullptr, 'l'},
					      {"json", required_argument, nullptr, opt_json},
					      {"trace", no_argument, nullptr, opt_trace},
					      {"only", required_argument, nullptr, opt_only},
					      {"help", no_argument, nullptr, opt_help},
					      {"version", no_argument, nullptr, opt_version},
					      {nullptr, 0, nullptr, 0}};
	struct options o {};
	// An empty argument list, which older kernels let a caller pass.
	if (argc < 1)
		usage_exit(nullptr, missing_operands[0]);
	struct option_reader reader;
	struct option_fault fault {};
	for (int c = 0; (c = option_next(&reader, argc, argv, "acnsvl", longs, &fault)) != -1;)
		read_option(c, &fault, &o);
	const int at = optind;
	if (argc - at < 3)
		usage_exit(nullptr, missing_operands[argc - at]);

	struct run_choices &r = o.run;
	if (usecs_from_text(argv[at], &r.usecs) != 0)
		usage_exit(argv[at], usecs_refusal);
	r.signal = signal_from_text(argv[at + 1]);
	if (r.signal == 0)
		usage_exit(argv[at + 1], signal_refusal(argv[at + 1]));
	// It can never be caught, so waiting for a handler would never end.
	if (!r.nowait && r.signal == SIGKILL)
		usage_exit(argv[at + 1], "cannot be caught; -n sends it without waiting");
	stop_rules(argv[at + 1], &o);
	r.command = argv + at + 2;
	trace_rules(argv[at + 1], &o);
	return o;
}

// The checks read the command's state in /proc, which must be this PID
// namespace's: one mounted for another shows other processes under the
// command's id.
void check_proc(struct run_choices *r)
{
	if (proc_usable())
		return;
	if (r->all) {
		constexpr char line[] = "brivet-run: /proc is not mounted for this PID namespace; "
					"-a needs it to follow the command's processes\n";
		write_message(line, sizeof line - 1);
		exit(status_failed);
	}
	if (r->signal == SIGSTOP) {
		constexpr char line[] = "brivet-run: /proc is not mounted for this PID namespace; "
					"it is needed to see the command stop\n";
		write_message(line, sizeof line - 1);
		exit(status_failed);
	}
	if (!r->nowait) {
		constexpr char line[] =
		    "brivet-run: /proc is not mounted for this PID namespace; it is needed to "
		    "see the command's handler (-n signals without it, unchecked)\n";
		write_message(line, sizeof line - 1);
		exit(status_failed);
	}
	r->proc_unusable = 1;
}

// -c: the library, and a command the loader will preload it into.
void find_preload(struct options *o, char *library, size_t size)
{
	if (!o->preload)
		return;
	if (preload_check("brivet-run", o->run.command[0], library, size) != 0)
		exit(status_failed);
	o->run.library = library;
}

// -s: what this process forwards to the command while it waits.
constexpr int forwarded[] = {SIGHUP,   SIGTERM,   SIGUSR1, SIGUSR2, SIGALRM,
			     SIGWINCH, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

volatile sig_atomic_t forward_to = 0;
volatile sig_atomic_t signaller = 0;

void forward(int signal, siginfo_t *info, void * /*context*/)
{
	const pid_t pid = forward_to;
	if (pid > 0)
		kill(pid, signal);
	// A shutdown, sent to this process alone (kill PID, timeout
	// --foreground) or to the group: the signalling child signals it for a
	// while only, unless it came from the command's own tree, which it
	// tells by the sender handed on with it.
	const pid_t child = signaller;
	if (child > 0 && (signal == SIGTERM || signal == SIGHUP)) {
		const union sigval sender = {info->si_pid};
		(void)sigqueue(child, signal, sender);
	}
}

// As the command ended: its status, or its death by the same signal.
[[noreturn]] void exit_as(int status)
{
	if (WIFEXITED(status))
		exit(WEXITSTATUS(status));
	const int signal = WTERMSIG(status);
	// The command dumped its core already, if it was to.
	const struct rlimit no_core = {0, 0};
	setrlimit(RLIMIT_CORE, &no_core);
	(void)::signal(signal, SIG_DFL);
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, signal);
	sigprocmask(SIG_UNBLOCK, &one, nullptr);
	(void)raise(signal);
	// Where the signal does not end this process after all, as a shell
	// reports it.
	// cppcheck-suppress unreachableCode ; raise returns when it does not end
	exit(status_signalled + signal);
}

// waitid's loop that leaves the command unreaped.
void await_end(pid_t pid)
{
	siginfo_t info{};
	while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
	       errno == EINTR) {
	}
}

// -s, and where the signalling child cannot be an orphan that stays out of
// the command's sight: the command and the child both children of this
// process. strict: a run that succeeded but tested nothing exits 125.
// --json: the verdict, whatever became of the command. A file that cannot
// be written is brivet-run's own failure, which a command that succeeded
// turns into 125.
void write_json(int fd, const struct run_request *r, const struct verdict *v, int have, int status,
		const struct process_report *reports, size_t processes,
		const struct trace_summary *trace, int *failed)
{
	if (fd < 0)
		return;
	static char fields[trace_json_size];
	if (trace != nullptr)
		trace_json_fields(trace, fields, sizeof fields);
	if (verdict_json(fd, r, v, have, status, reports, processes,
			 trace != nullptr ? fields : nullptr) != 0 ||
	    close(fd) != 0) {
		write_failure("--json", errno);
		*failed = 1;
	}
}

// A line of the report, on standard error; *failed once one is not
// written.
void report_line(const char *text, int length, int *failed)
{
	if (length <= 0)
		return;
	const auto n = static_cast<size_t>(length) < message_size ? static_cast<size_t>(length)
								  : message_size - 1;
	if (output_write(program, STDERR_FILENO, text, n) != 0)
		*failed = 1;
}

[[noreturn]] void stay_parent(const struct run_request *r, int strict, int json_fd)
{
	// Blocked across the fork, so that none comes before its handler, nor
	// a terminal's SIGINT or SIGQUIT before they are ignored.
	sigset_t set;
	sigset_t saved;
	sigemptyset(&set);
	for (const int signal : forwarded)
		sigaddset(&set, signal);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGQUIT);
	sigprocmask(SIG_BLOCK, &set, &saved);

	struct beside_run b {};
	const int pins = stop_guard_channel(r->guard);
	if (spawn_beside(r, &saved, &b) != 0)
		fail("fork", errno, status_failed);
	// Without it, a stop outstanding when the child dies is undone by this
	// process alone, and not if it dies too.
	if (pins >= 0)
		(void)stop_guard_spawn(r->guard, pins, b.command, b.child);
	forward_to = b.command;
	signaller = b.child;
	struct sigaction action {};
	action.sa_sigaction = forward;
	action.sa_flags = SA_RESTART | SA_SIGINFO;
	sigemptyset(&action.sa_mask);
	for (const int signal : forwarded)
		sigaction(signal, &action, nullptr);
	// A terminal sends these to the whole group, the command included.
	(void)::signal(SIGINT, SIG_IGN);
	(void)::signal(SIGQUIT, SIG_IGN);
	sigprocmask(SIG_SETMASK, &saved, nullptr);

	if (r->guard != nullptr)
		stop_guard_watch(b.command, b.verdict_fd, r->guard);
	// Left unreaped until the child is done, so that its id names it alone.
	await_end(b.command);
	close(b.end_fd);
	// Only the child's own records: another's, sent on an end taken from
	// it, leave the run without an account, as a child that died does.
	struct verdict v {};
	static struct process_report reports[reports_max];
	int have = verdict_read(b.verdict_fd, b.child, &v, verdict_wait_ms) == 0;
	const ssize_t processes = have ? process_reports_read(b.verdict_fd, b.child, &v, reports,
							      reports_max, verdict_wait_ms)
				       : 0;
	if (processes < 0) {
		have = 0;
		v = {};
	}
	if (!have)
		kill(b.child, SIGKILL);
	// Its id is free once it is reaped.
	signaller = 0;
	reap(b.child, nullptr);
	stop_guard_end(r->guard);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	forward_to = 0;
	int status = 0;
	reap(b.command, &status);
	// A reader of standard error that has left must not turn the command's
	// status into a death by SIGPIPE; a line not written is brivet-run's
	// own failure, which a command that succeeded turns into 125.
	(void)::signal(SIGPIPE, SIG_IGN);
	int failed = 0;

	const size_t n = have ? static_cast<size_t>(processes) : 0;
	static struct trace_summary trace;
	const struct trace_summary *traced = nullptr;
	if (have) {
		char line[message_size];
		report_line(line, verdict_line(r, &v, line, sizeof line), &failed);
		if (r->verbose && n > 0)
			report_line(line, process_lines(r, reports, n, line, sizeof line), &failed);
		if (v.traced &&
		    trace_summary_read(b.verdict_fd, b.child, &trace, verdict_wait_ms) == 0) {
			char who[shown_size];
			command_shown(r->command[0], v.name, who, sizeof who);
			static char text[message_size];
			report_line(text,
				    trace_lines(&trace, r->verbose, 0, who, text, sizeof text),
				    &failed);
			traced = &trace;
		}
	}
	write_json(json_fd, r, &v, have, status, reports, n, traced, &failed);
	if (failed && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		exit(status_failed);
	if (strict && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
	    (!have || verdict_untested(&v))) {
		if (!have) {
			constexpr char none[] = "brivet-run: the signalling child gave no "
						"account of the run\n";
			write_message(none, sizeof none - 1);
		}
		exit(status_failed);
	}
	exit_as(status);
}

// -a pins every process of the tree by a pidfd: without them no signal
// could be kept from a process that took a freed id.
void check_pidfds(const struct run_choices *r)
{
	if (!r->all)
		return;
	const int fd = pidfd_usable(getpid());
	if (fd >= 0) {
		close(fd);
		return;
	}
	constexpr char line[] = "brivet-run: -a needs pidfds, which this kernel or a sandbox "
				"refuses\n";
	write_message(line, sizeof line - 1);
	exit(status_failed);
}

// The helper's orphan would be adopted by the command itself where this
// process is PID 1 of its namespace or a child subreaper (which survives
// exec), and without pidfds it could not pin the command.
int orphan_fits()
{
	int subreaper = 0;
	if (getpid() == 1 || prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper != 0)
		return 0;
	const int fd = pidfd_usable(getpid());
	if (fd < 0)
		return 0;
	close(fd);
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	struct options o = read_arguments(argc, argv);
	check_proc(&o.run);
	check_pidfds(&o.run);
	char library[PATH_MAX];
	find_preload(&o, library, sizeof library);
	if (signaller_prepare(program, !o.run.proc_unusable, o.run.all) != 0)
		exit(status_failed);
	// Without the guard, a stop outstanding when the signalling child dies
	// is not undone; the cycle runs all the same.
	if (o.run.signal == SIGSTOP)
		o.run.guard = stop_guard_create();
	const struct run_request r = run_request_make(&o.run);
	// Opened before the command runs, so that a bad path is refused at
	// once; written only once the command has ended, so brivet-run stays.
	int json_fd = -1;
	if (o.json != nullptr) {
		constexpr mode_t as_umask_allows = 0666;
		json_fd = open(o.json, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, as_umask_allows);
		if (json_fd < 0)
			fail(o.json, errno, status_failed);
	}
	if (o.stay || json_fd >= 0 || !orphan_fits())
		stay_parent(&r, o.stay, json_fd);

	if (r.library != nullptr && preload_prepare() != 0)
		fail("-c", errno, status_failed);
	if (exec_prepare(r.command) != 0)
		fail("exec", errno, status_failed);
	const int exec_fd = signaller_start(&r, -1);
	if (exec_fd < 0)
		fail("fork", errno, status_failed);
	exec_command(r.command, exec_fd);
}
