// SPDX-License-Identifier: ISC
// A run's keeper: a fork of brivet-hunt that is the subreaper of that run
// alone. It starts the command (and so its signalling child), holds it to
// its bound, keeps the end of its standard error, and, once the command
// has ended or its bound has passed, ends everything that descends from
// it before it reports to the hunt. Orphans of one run thus never meet
// another's. Each keeper leads a session of its own, which its run's
// processes inherit: what a keeper that died left with the hunt is known
// by that session, and the hunt kills nothing else.
#include "channel.h"
#include "hunt.h"
#include "signals.h"
#include "spawning.h"
#include "stop.h"
#include "trace.h"
#include "units.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// The signalling child reports within milliseconds of the command's end.
constexpr int verdict_timeout_ms = 2000;
// A process in an uninterruptible wait dies only when its call ends.
constexpr int64_t sweep_usecs = 5000000;
// What is left writing the stream after the sweep is not ours to wait on.
constexpr int drain_ms = 1000;
constexpr size_t read_chunk = 65536;

enum class end_kind : int { ended, hang, stopped, failed };
constexpr size_t wire_strings = 9;
// How often a keeper without /proc looks for what has ended.
constexpr long unseen_poll_ns = 10000000;

// What crosses from the keeper to the hunt, followed by the strings.
struct wire {
	end_kind kind;
	int status;
	int signal;
	int dumped;
	int have_verdict;
	double seconds;
	uint64_t err_bytes;
	struct verdict v;
	uint32_t processes; // -a: the reports that follow the verdict, folded
	struct process_report reports[run_processes_max];
	uint64_t out_bytes;
	uint64_t out_hash;
	int check_status;             // --check's exit status, -1 when it did not exit, -2: none
	int check_signal;             // the signal that ended it, where one did
	int64_t trace_cut;            // --trace: the calls cut short; -1: not traced
	uint32_t sizes[wire_strings]; // syscall, diagnosis, err_tail, failure, survivors,
				      // out_tail, check_err, trace_fields, trace_lines
};

// The signal dispositions and mask the hunt started with, which its
// commands get: the hunt's own (SIGPIPE ignored, the stop signals caught
// and blocked) are not theirs.
constexpr int own_signals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};
struct sigaction inherited[std::size(own_signals)];

void inherited_signals()
{
	for (size_t i = 0; i < std::size(own_signals); i++)
		sigaction(own_signals[i], &inherited[i], nullptr);
}

void own_signals_back()
{
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, nullptr);
	struct sigaction stop {};
	stop.sa_handler = hunt_on_stop;
	sigemptyset(&stop.sa_mask);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		sigaction(signal, &stop, nullptr);
}

// The last tail_max bytes of a stream, and how many it gave in all.
struct tail {
	std::string bytes;
	uint64_t total = 0;
};

// n more bytes of the stream, hashed too where hash is not nullptr; the
// tail trimmed now and then, not at every read.
void tail_add(struct tail *t, const char *bytes, size_t n, struct stream_hash *hash)
{
	t->total += static_cast<uint64_t>(n);
	if (hash != nullptr)
		stream_hash_add(hash, bytes, n);
	t->bytes.append(bytes, n);
	if (t->bytes.size() > 2 * err_tail_max)
		t->bytes.erase(0, t->bytes.size() - err_tail_max);
}

// Reads what fd has now, hashing it too where hash is not nullptr; false
// at end of file or an error.
bool read_some(int fd, struct tail *t, struct stream_hash *hash = nullptr)
{
	char buffer[read_chunk];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return true;
		if (n <= 0)
			return false;
		tail_add(t, buffer, static_cast<size_t>(n), hash);
	}
}

// The baseline: the command alone, without signals, in a group of its own.
pid_t spawn_plain(char *const *command, int in, int out, int err)
{
	if (exec_prepare(command) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid != 0) {
		if (pid > 0)
			setpgid(pid, pid);
		return pid;
	}
	setpgid(0, 0);
	// An empty mask, as the signalled runs get.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	if (dup_onto(in, STDIN_FILENO) != 0 || dup_onto(out, STDOUT_FILENO) != 0 ||
	    dup_onto(err, STDERR_FILENO) != 0)
		_exit(status_cannot_run);
	exec_or_exit(command, "brivet-hunt", -1, -1);
}

struct keeping {
	const struct hunt_state *h;
	const struct run_result *r;
	pid_t command = -1;
	int pidfd = -1;
	int verdict_fd = -1;
	int start_fd = -1;    // the command's start channel (spawn_signalled)
	pid_t signaller = -1; // the signalling child, the verdict's one sender
	int err = -1;
	int control = -1;
	const sigset_t *open_mask = nullptr; // the mask while it waits: stops taken
	int stopped = 0;                     // the hunt has ended, or a stop signal came
	// STOP: the signalling child's mark of the stop it has made, which
	// this process, the command's parent, undoes if the child dies.
	struct stop_guard *guard = nullptr;
	struct tail err_tail;
	int out = -1;      // standard output's read end, when it is compared
	int out_file = -1; // or, with --stdout-file, the file it goes to
	struct tail out_tail;
	struct stream_hash out_hash {};
	int feed = -1;       // --stdin: the pipe's write end
	int feed_from = -1;  // and the file
	off_t feed_at = -1;  // where in it, for the hunt's copy, which all runs share
	std::string pending; // read from the file, not yet taken by the pipe
	struct wire w {};
	std::string syscall;
	std::string diagnosis;
	std::string failure;
	std::string survivors;
	std::string check_err;    // --check's standard error, its end
	std::string trace_fields; // --trace: brivet-run --json's fields of the trace
	std::string trace_lines;  // and the last calls cut short, where it failed
};

// A pipe whose end this process keeps (non-blocking), the other end for
// the command; -1 with errno.
int pipe_for(int *mine, int *theirs, bool command_reads)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	*mine = command_reads ? fds[1] : fds[0];
	*theirs = command_reads ? fds[0] : fds[1];
	fcntl(*mine, F_SETFL, fcntl(*mine, F_GETFL) | O_NONBLOCK);
	return 0;
}

// The command's three streams: standard input /dev/null, or --stdin's file
// through a pipe; standard output a pipe when it is compared, else
// /dev/null; standard error a pipe. 0, or -1 with k->failure set.
int open_streams(struct keeping *k, int *in, int *out, int *err)
{
	const struct options &o = k->h->o;
	if (k->h->stdin_fd >= 0) {
		k->feed_from = k->h->stdin_fd;
		k->feed_at = 0;
		if (pipe_for(&k->feed, in, true) != 0) {
			k->failure = o.stdin_path + ": " + strerror(errno);
			return -1;
		}
	} else if (!o.stdin_path.empty()) {
		// Opened without blocking: a FIFO put in its place since the
		// hunt began would wait for a writer, past the run's bound.
		k->feed_from = open(o.stdin_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (k->feed_from >= 0)
			fcntl(k->feed_from, F_SETFL, fcntl(k->feed_from, F_GETFL) & ~O_NONBLOCK);
		if (k->feed_from < 0 || pipe_for(&k->feed, in, true) != 0) {
			k->failure = o.stdin_path + ": " + strerror(errno);
			return -1;
		}
	} else {
		*in = open("/dev/null", O_RDONLY | O_CLOEXEC);
	}
	if (o.compare && o.stdout_file) {
		// A file no one else sees, gone once closed: some faults show only
		// when a program copies file to file.
		const char *tmp = getenv("TMPDIR");
		k->out_file = open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
				   O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
		// Close-on-exec as the original: the command holds it as its
		// standard output alone.
		*out = k->out_file >= 0 ? fcntl(k->out_file, F_DUPFD_CLOEXEC, 0) : -1;
		if (*out < 0) {
			k->failure = std::string("standard output file: ") + strerror(errno);
			return -1;
		}
		stream_hash_start(&k->out_hash);
	} else if (o.compare) {
		if (pipe_for(&k->out, out, false) != 0) {
			k->failure = std::string("standard output: ") + strerror(errno);
			return -1;
		}
		stream_hash_start(&k->out_hash);
	} else {
		*out = open("/dev/null", O_WRONLY | O_CLOEXEC);
	}
	if (*in < 0 || *out < 0 || pipe_for(&k->err, err, false) != 0) {
		k->failure = std::string("standard error: ") + strerror(errno);
		return -1;
	}
	return 0;
}

// Starts the command with its streams. The command gets the signal state
// the hunt was started with.
int start(struct keeping *k)
{
	int in = -1;
	int out = -1;
	int err = -1;
	if (open_streams(k, &in, &out, &err) != 0)
		return -1;
	inherited_signals();
	if (k->r->baseline) {
		k->command = spawn_plain(k->h->o.command, in, out, err);
	} else {
		if (k->h->o.signal == SIGSTOP)
			k->guard = stop_guard_create();
		const struct run_request request = hunt_request(k->h, k->r, k->guard);
		const struct spawn_streams streams = {in, out, err, 1};
		k->command = spawn_signalled(&request, &streams, &k->verdict_fd, &k->start_fd,
					     &k->signaller);
	}
	const int error = errno;
	own_signals_back();
	close(in);
	close(out);
	close(err);
	if (k->command < 0) {
		k->failure = std::string("fork: ") + strerror(error);
		return -1;
	}
	// A child not yet reaped keeps its id, so this pidfd is the command's.
	k->pidfd = pidfd_open_id(k->command);
	if (k->pidfd < 0) {
		k->failure = std::string("pidfd_open: ") + strerror(errno);
		kill(k->command, SIGKILL);
		return -1;
	}
	return 0;
}

void close_feed(struct keeping *k)
{
	if (k->feed >= 0)
		close(k->feed);
	if (k->feed_from >= 0)
		close(k->feed_from);
	k->feed = -1;
	k->feed_from = -1;
}

// The next piece of the file into k->pending: 1, or 0 at its end or when
// it cannot be read. A read that fails is no end of the input: the run was
// not given it, and its verdict would be false, so it is the run's failure.
int refill(struct keeping *k)
{
	for (;;) {
		char buffer[read_chunk];
		const ssize_t n = k->feed_at >= 0
				      ? pread(k->feed_from, buffer, sizeof buffer, k->feed_at)
				      : read(k->feed_from, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && k->failure.empty())
			k->failure = k->h->o.stdin_path + ": " + strerror(errno);
		if (n <= 0)
			return 0;
		if (k->feed_at >= 0)
			k->feed_at += n;
		k->pending.assign(buffer, static_cast<size_t>(n));
		return 1;
	}
}

// Puts what the pipe takes of the file into it, at the pipe's pace; at the
// file's end, or once the command has closed its end, the pipe is closed.
void feed_some(struct keeping *k)
{
	for (;;) {
		if (k->pending.empty() && refill(k) == 0)
			return close_feed(k);
		const ssize_t n = write(k->feed, k->pending.data(), k->pending.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0)
			return close_feed(k);
		k->pending.erase(0, static_cast<size_t>(n));
	}
}

// One of the streams, when poll says so; each is closed at its end.
void service(struct keeping *k, const struct pollfd &p)
{
	if (p.revents == 0)
		return;
	if (p.fd == k->err && !read_some(k->err, &k->err_tail)) {
		close(k->err);
		k->err = -1;
	} else if (p.fd == k->out && !read_some(k->out, &k->out_tail, &k->out_hash)) {
		close(k->out);
		k->out = -1;
	} else if (p.fd == k->feed) {
		feed_some(k);
	}
}

// STOP: the verdict's socket, which hangs up when the signalling child
// ends; else -1.
int child_end_of(const struct keeping *k)
{
	return k->guard != nullptr ? k->verdict_fd : -1;
}

// STOP: the signalling child ended before the command, and a stop it
// left would hold the run to its bound. -1: no more to poll.
int child_ended(const struct keeping *k)
{
	stop_guard_undo(k->guard, k->command);
	return -1;
}

// Waits for the command's end, its bound, or a stop, reading its standard
// error meanwhile.
end_kind watch(struct keeping *k, int64_t deadline, const sigset_t *open_mask)
{
	int child_end = child_end_of(k);
	for (;;) {
		std::vector<struct pollfd> fds = {{k->pidfd, POLLIN, 0}, {k->control, POLLIN, 0}};
		for (const int fd : {k->err, k->out})
			if (fd >= 0)
				fds.push_back({fd, POLLIN, 0});
		if (k->feed >= 0)
			fds.push_back({k->feed, POLLOUT, 0});
		// Last, and not among those serviced: the child's end, polled for
		// its hang-up alone (poll passes over a negative one).
		const size_t serviced = fds.size();
		fds.push_back({child_end, 0, 0});
		// Past the bound, one look without waiting: a command that has
		// ended by then has not hung.
		const int64_t left = std::max<int64_t>(deadline - monotonic_usecs(), 0);
		const struct timespec timeout = {
		    static_cast<time_t>(left / usecs_per_sec),
		    static_cast<long>(left % usecs_per_sec * nsecs_per_usec)};
		const int ready = ppoll(fds.data(), fds.size(), &timeout, open_mask);
		if (hunt_stop_signal() != 0)
			return end_kind::stopped;
		if (ready < 0 && errno != EINTR)
			return end_kind::stopped;
		if (ready < 0)
			continue;
		if (fds[1].revents != 0)
			return end_kind::stopped;
		for (size_t i = 2; i < serviced; i++)
			service(k, fds[i]);
		if (fds[0].revents != 0)
			return end_kind::ended;
		if (fds[serviced].revents != 0)
			child_end = child_ended(k);
		if (left == 0)
			return end_kind::hang;
	}
}

// How the command ended, read without reaping it: while it is a zombie its
// id, and its process group's, stay its own.
void ended_how(struct keeping *k)
{
	siginfo_t info{};
	if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(k->pidfd), &info,
		   WEXITED | WNOWAIT) != 0)
		return;
	if (info.si_code == CLD_EXITED) {
		k->w.status = info.si_status;
	} else {
		k->w.signal = info.si_status;
		k->w.dumped = info.si_code == CLD_DUMPED;
	}
}

// Why a command that has ended could not be started, from its start
// channel: its exec closes the channel without a word, and a failure is
// written before the exit that ended it. "" for a command that started.
std::string start_failed(struct keeping *k)
{
	if (k->start_fd < 0)
		return "";
	struct start_failure failure {};
	ssize_t n = 0;
	struct pollfd p = {k->start_fd, POLLIN, 0};
	if (poll(&p, 1, 0) > 0)
		while ((n = read(k->start_fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
		}
	close(k->start_fd);
	k->start_fd = -1;
	if (n != static_cast<ssize_t>(sizeof failure))
		return "";
	if (!failure.exec_failed)
		return std::string("the signalling child: ") + strerror(failure.error);
	char escaped[escaped_size];
	escape_name(k->h->o.command[0], escaped, sizeof escaped);
	return std::string("'") + escaped + "': " + strerror(failure.error);
}

// With -a the processes' reports follow the verdict, as many as the
// child's table holds; the run keeps them folded.
void take_verdict(struct keeping *k)
{
	if (k->verdict_fd < 0)
		return;
	k->w.have_verdict =
	    verdict_read(k->verdict_fd, k->signaller, &k->w.v, verdict_timeout_ms) == 0;
	if (!k->w.have_verdict)
		return;
	std::vector<struct process_report> reports(reports_max);
	const ssize_t n = process_reports_read(k->verdict_fd, k->signaller, &k->w.v, reports.data(),
					       reports.size(), verdict_timeout_ms);
	// Records from another process among them: no account at all.
	if (n < 0) {
		k->w.have_verdict = false;
		k->w.v = {};
		return;
	}
	const struct run_request request = hunt_request(k->h, k->r, nullptr);
	const size_t kept = process_reports_fold(&request, reports.data(), static_cast<size_t>(n),
						 std::size(k->w.reports));
	std::copy_n(reports.begin(), kept, k->w.reports);
	k->w.processes = static_cast<uint32_t>(kept);
	if (!k->w.v.traced)
		return;
	static struct trace_summary trace;
	if (trace_summary_read(k->verdict_fd, k->signaller, &trace, verdict_timeout_ms) != 0)
		return;
	k->w.trace_cut = static_cast<int64_t>(trace.cut);
	std::string fields(trace_json_size, '\0');
	trace_json_fields(&trace, fields.data(), fields.size());
	fields.resize(strlen(fields.c_str()));
	k->trace_fields = fields;
	char who[shown_size];
	command_shown(k->h->o.command[0], k->w.v.name, who, sizeof who);
	std::string lines(message_size, '\0');
	lines.resize(static_cast<size_t>(
	    std::max(0, trace_lines(&trace, 0, 1, who, lines.data(), lines.size()))));
	k->trace_lines = lines;
}

// Without /proc (-n) nothing below this process can be seen but what
// ends: what the command's group and the signaller leave is waited for,
// to the sweep's bound.
void reap_unseen(struct keeping *k)
{
	const int64_t until = monotonic_usecs() + sweep_usecs;
	for (;;) {
		const pid_t got = waitpid(-1, nullptr, WNOHANG);
		if (got < 0 && errno == ECHILD)
			return;
		if (got > 0)
			continue;
		if (monotonic_usecs() >= until) {
			k->survivors += "processes that /proc, not mounted here, cannot name\n";
			return;
		}
		struct timespec pause = {0, unseen_poll_ns};
		nanosleep(&pause, nullptr);
	}
}

// Ends the command's group while its leader is held, then everything else
// below this process, then reaps the command.
void end_run(struct keeping *k)
{
	if (k->pidfd >= 0) {
		(void)pidfd_signal(k->pidfd, SIGKILL);
		killpg(k->command, SIGKILL);
	}
	// A /proc of another PID namespace would name other processes.
	if (k->h->proc_readable) {
		std::vector<std::string> left;
		const std::string error = end_descendants(nullptr, sweep_usecs, &left);
		if (!error.empty() && k->failure.empty())
			k->failure = error;
		for (const std::string &one : left)
			k->survivors += one + "\n";
	} else {
		reap_unseen(k);
	}
	if (k->pidfd >= 0) {
		siginfo_t info{};
		(void)waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(k->pidfd), &info,
			     WEXITED | WNOHANG);
	}
	// Whatever still holds the streams now is none of the run's.
	close_feed(k);
	const int64_t until = monotonic_usecs() + drain_ms * usecs_per_msec;
	while ((k->err >= 0 || k->out >= 0) && monotonic_usecs() < until) {
		std::vector<struct pollfd> fds;
		for (const int fd : {k->err, k->out})
			if (fd >= 0)
				fds.push_back({fd, POLLIN, 0});
		if (poll(fds.data(), fds.size(), drain_ms) <= 0)
			break;
		for (const struct pollfd &p : fds)
			service(k, p);
	}
	for (int *fd : {&k->err, &k->out})
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
}

// --stdout-file: the file, read back whole once the run is over.
void read_out_file(struct keeping *k)
{
	if (k->out_file < 0)
		return;
	char buffer[read_chunk];
	off_t at = 0;
	for (;;) {
		const ssize_t n = pread(k->out_file, buffer, sizeof buffer, at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		at += n;
		tail_add(&k->out_tail, buffer, static_cast<size_t>(n), &k->out_hash);
	}
	close(k->out_file);
	k->out_file = -1;
}

void send_report(struct keeping *k, int fd)
{
	k->w.err_bytes = k->err_tail.total;
	if (k->err_tail.bytes.size() > err_tail_max)
		k->err_tail.bytes.erase(0, k->err_tail.bytes.size() - err_tail_max);
	k->w.out_bytes = k->out_tail.total;
	k->w.out_hash = stream_hash_end(&k->out_hash);
	if (k->out_tail.bytes.size() > err_tail_max)
		k->out_tail.bytes.erase(0, k->out_tail.bytes.size() - err_tail_max);
	const std::string *parts[] = {&k->syscall,   &k->diagnosis,    &k->err_tail.bytes,
				      &k->failure,   &k->survivors,    &k->out_tail.bytes,
				      &k->check_err, &k->trace_fields, &k->trace_lines};
	for (size_t i = 0; i < std::size(parts); i++)
		k->w.sizes[i] = static_cast<uint32_t>(parts[i]->size());
	std::string data(reinterpret_cast<const char *>(&k->w), sizeof k->w);
	for (const std::string *part : parts)
		data += *part;
	(void)write_all(fd, data);
}

// How --prepare or --check ended.
struct shell_end {
	int status = -1;   // its exit status; -1 when it did not exit
	int signal = 0;    // the signal that ended it, where it did not exit
	int timed_out = 0; // it was still running at the bound, and was killed
	int error = 0;     // it could not start: why
};

// "exited 3", "ended by SIGKILL", "did not end", "could not start: ...".
std::string shell_end_text(const struct shell_end &e)
{
	if (e.error != 0)
		return std::string("could not start: ") + strerror(e.error);
	if (e.timed_out)
		return "did not end";
	if (e.signal != 0) {
		char name[signal_name_size];
		signal_name(e.signal, name, sizeof name);
		return std::string("ended by ") + name;
	}
	return "exited " + std::to_string(e.status);
}

// Reaps the shell of pid, pidfd, into *e; one still running (past the
// bound, ended false) is killed first, with its group. Past the bound,
// what has ended by itself did end: only what the kill ends did not.
void shell_reap(pid_t pid, int pidfd, bool ended, struct shell_end *e)
{
	siginfo_t info{};
	const int flags = ended ? WEXITED : WEXITED | WNOHANG;
	if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags) != 0)
		return;
	if (info.si_pid == 0) {
		killpg(pid, SIGKILL);
		e->timed_out = 1;
		(void)waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
			     WEXITED);
	} else if (info.si_code == CLD_EXITED) {
		e->status = info.si_status;
	} else {
		e->signal = info.si_status;
	}
}

// --prepare or --check: sh -c text, in the hunt's directory, standard
// input and output /dev/null, its standard error's end in *err, held to
// the bound; given up when the hunt ends or a stop comes meanwhile
// (k->stopped).
struct shell_end run_shell(struct keeping *k, const std::string &text, double bound,
			   std::string *err)
{
	struct shell_end e;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		e.error = errno;
		return e;
	}
	const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	inherited_signals();
	const pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (dup_onto(null, STDIN_FILENO) != 0 || dup_onto(null, STDOUT_FILENO) != 0 ||
		    dup_onto(fds[1], STDERR_FILENO) != 0)
			_exit(status_cannot_run);
		execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char *>(nullptr));
		_exit(status_not_found);
	}
	e.error = pid < 0 ? errno : 0;
	own_signals_back();
	close(fds[1]);
	close(null);
	const int pidfd = pid > 0 ? pidfd_open_id(pid) : -1;
	if (pid > 0 && pidfd < 0) {
		e.error = errno;
		killpg(pid, SIGKILL);
		(void)reap(pid, nullptr);
	}
	struct tail t;
	const int64_t until =
	    monotonic_usecs() + static_cast<int64_t>(bound * static_cast<double>(usecs_per_sec));
	bool ended = false;
	int in = fds[0];
	while (pidfd >= 0 && !ended && !k->stopped && monotonic_usecs() < until) {
		// The pipe from the hunt last: it closes when the hunt ends.
		struct pollfd p[3] = {{pidfd, POLLIN, 0}, {in, POLLIN, 0}, {k->control, POLLIN, 0}};
		const int64_t left = until - monotonic_usecs();
		const struct timespec timeout = {
		    static_cast<time_t>(left / usecs_per_sec),
		    static_cast<long>(left % usecs_per_sec * nsecs_per_usec)};
		const int ready = ppoll(p, 3, &timeout, k->open_mask);
		k->stopped = hunt_stop_signal() != 0 || (ready > 0 && p[2].revents != 0);
		if (ready <= 0)
			continue;
		if (in >= 0 && p[1].revents != 0 && !read_some(in, &t)) {
			close(in);
			in = -1;
		}
		ended = p[0].revents != 0;
	}
	if (pidfd >= 0) {
		shell_reap(pid, pidfd, ended, &e);
		close(pidfd);
	}
	if (in >= 0) {
		(void)read_some(in, &t);
		close(in);
	}
	// What it left goes, as a run's does.
	std::vector<std::string> left;
	(void)end_descendants(nullptr, sweep_usecs, &left);
	*err =
	    t.bytes.size() > err_tail_max ? t.bytes.substr(t.bytes.size() - err_tail_max) : t.bytes;
	return e;
}

// With --prepare or --check, the directory the hunt made for the run,
// in BRIVET_RUN_DIR for the run and both; or why it could not be made in
// *failure.
void run_directory(const struct keeper *held, std::string *failure)
{
	if (held->dir_error == 0 && held->dir.empty())
		return;
	if (held->dir_error != 0 || setenv("BRIVET_RUN_DIR", held->dir.c_str(), 1) != 0)
		*failure = "run directory: " +
			   std::string(strerror(held->dir_error != 0 ? held->dir_error : errno));
}

// --prepare, before the run: its failure is the hunt's own.
bool prepared(struct keeping *k, double bound)
{
	if (k->h->o.prepare.empty())
		return true;
	std::string err;
	const struct shell_end e = run_shell(k, k->h->o.prepare, bound, &err);
	if (e.status == 0 || k->stopped)
		return e.status == 0;
	k->failure = "--prepare " + shell_end_text(e);
	const std::string first = err.substr(0, err.find('\n'));
	if (!first.empty())
		k->failure += ": " + first;
	return false;
}

// A run at its bound: what it sits in, read before the kill. One that
// ended by itself while it was looked at did not hang, however short the
// bound; the kind the run ends as.
end_kind diagnose_hang(struct keeping *k, int64_t started)
{
	if (k->h->proc_readable) {
		const struct diagnosis d = diagnose(getpid());
		k->syscall = d.syscall;
		k->diagnosis = d.text;
	} else {
		k->syscall = "?";
		k->diagnosis = "  no diagnosis: /proc is not mounted for this PID namespace\n";
	}
	struct pollfd p = {k->pidfd, POLLIN, 0};
	if (poll(&p, 1, 0) <= 0)
		return end_kind::hang;
	k->syscall.clear();
	k->diagnosis.clear();
	k->w.seconds =
	    static_cast<double>(monotonic_usecs() - started) / static_cast<double>(usecs_per_sec);
	return end_kind::ended;
}

// --check, after a run that ended. One that could not start judged
// nothing: the hunt's failure.
void check_run(struct keeping *k, double bound)
{
	const struct shell_end e = run_shell(k, k->h->o.check, bound, &k->check_err);
	if (e.error != 0 && k->failure.empty())
		k->failure = "--check " + shell_end_text(e);
	else if (e.error == 0)
		k->w.check_status = e.status;
	k->w.check_signal = e.signal;
}

[[noreturn]] void keep(const struct hunt_state *h, const struct run_result *r, double bound,
		       int control, int report, const struct keeper *held)
{
	struct keeping k;
	k.h = h;
	k.r = r;
	k.control = control;
	k.w.status = -1;
	// Orphans of the run come here, and nowhere else; without that the
	// run is not contained, and does not start.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
		k.failure = std::string("PR_SET_CHILD_SUBREAPER: ") + strerror(errno);
	sigset_t open_mask;
	sigprocmask(SIG_BLOCK, nullptr, &open_mask);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		sigdelset(&open_mask, signal);
	k.open_mask = &open_mask;
	k.w.check_status = -2;
	k.w.trace_cut = -1;
	run_directory(held, &k.failure);
	const bool ready = k.failure.empty() && prepared(&k, bound);
	const int64_t started = monotonic_usecs();
	end_kind kind = end_kind::failed;
	std::string not_started;
	if (ready && start(&k) == 0) {
		kind = watch(
		    &k, started + static_cast<int64_t>(bound * static_cast<double>(usecs_per_sec)),
		    &open_mask);
		k.w.seconds = static_cast<double>(monotonic_usecs() - started) /
			      static_cast<double>(usecs_per_sec);
		if (kind == end_kind::hang)
			kind = diagnose_hang(&k, started);
		if (kind == end_kind::ended) {
			ended_how(&k);
			take_verdict(&k);
			// The run never began: the hunt's failure, not the program's.
			not_started = start_failed(&k);
		} else if (kind == end_kind::hang) {
			// The command first: its signalling child then reports
			// the signals sent so far.
			(void)pidfd_signal(k.pidfd, SIGKILL);
			take_verdict(&k);
		}
	}
	end_run(&k);
	read_out_file(&k);
	if (kind == end_kind::ended && not_started.empty() && !h->o.check.empty())
		check_run(&k, bound);
	// Removed here too, so that a hunt that was killed leaves none; the
	// hunt names what is left mounted there.
	std::vector<std::string> mounts;
	remove_run_directory(held->dir_fd, held->dir, &mounts);
	// The hunt ended, or a stop came, before the run could be judged.
	if (k.stopped && (kind == end_kind::failed || kind == end_kind::ended))
		kind = end_kind::stopped;
	if (!not_started.empty()) {
		kind = end_kind::failed;
		k.failure = "could not start the run: " + not_started;
	}
	k.w.kind = kind;
	send_report(&k, report);
	_exit(0);
}

} // namespace

void keeper_setup()
{
	for (size_t i = 0; i < std::size(own_signals); i++)
		sigaction(own_signals[i], nullptr, &inherited[i]);
}

namespace {

// With --prepare or --check, the run's directory, made under TMPDIR and
// opened by the hunt before the keeper starts, so that the hunt can
// remove it whatever becomes of the keeper.
void make_run_directory(const struct hunt_state *h, struct keeper *k)
{
	k->dir.clear();
	k->dir_fd = -1;
	k->dir_error = 0;
	if (h->o.prepare.empty() && h->o.check.empty())
		return;
	const char *tmp = getenv("TMPDIR");
	std::string path =
	    std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brivet-hunt-run.XXXXXX";
	if (mkdtemp(path.data()) == nullptr) {
		k->dir_error = errno;
		return;
	}
	k->dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (k->dir_fd < 0) {
		k->dir_error = errno;
		(void)rmdir(path.c_str());
		return;
	}
	k->dir = path;
}

// Closes every descriptor from 3 up but those in keep.
void close_all_but(std::vector<int> keep)
{
	std::sort(keep.begin(), keep.end());
	unsigned from = 3;
	for (const int fd : keep) {
		if (fd < static_cast<int>(from))
			continue;
		if (static_cast<unsigned>(fd) > from)
			close_range(from, static_cast<unsigned>(fd) - 1, 0);
		from = static_cast<unsigned>(fd) + 1;
	}
	close_range(from, ~0U, 0);
}

} // namespace

int keeper_start(const struct hunt_state *h, const struct run_result *r, double bound,
		 struct keeper *k)
{
	int control[2];
	int report[2];
	if (pipe2(control, O_CLOEXEC) != 0)
		return -1;
	if (pipe2(report, O_CLOEXEC) != 0) {
		close(control[0]);
		close(control[1]);
		return -1;
	}
	make_run_directory(h, k);
	const pid_t hunt = getpid();
	const pid_t pid = fork();
	if (pid == 0) {
		close(control[1]);
		close(report[0]);
		// Nothing of the hunt's is the run's: not the other runs'
		// pipes, which would keep their keepers from seeing the hunt
		// end, nor its output. The run's directory and the hunt's copy
		// of --stdin stay.
		close_all_but({control[0], report[1], k->dir_fd, h->stdin_fd});
		// A session of the run's own, before anything of the run starts:
		// every process of the run is in it unless it starts one itself,
		// and so the hunt knows what a keeper that died left with it.
		setsid();
		// Told when the hunt ends, even where its pipe would not say so:
		// SIGHUP, a stop, which the keeper's waits take. The hunt may
		// have ended before the request was made.
		(void)prctl(PR_SET_PDEATHSIG, SIGHUP, 0, 0, 0);
		if (getppid() != hunt) {
			std::vector<std::string> mounts;
			remove_run_directory(k->dir_fd, k->dir, &mounts);
			_exit(0);
		}
		// Without them the keeper ends without a report, which the hunt
		// takes for its own failure.
		const int null = open("/dev/null", O_RDWR);
		if (null < 0 || dup_onto(null, STDIN_FILENO) != 0 ||
		    dup_onto(null, STDOUT_FILENO) != 0)
			_exit(status_cannot_run);
		if (null > STDERR_FILENO)
			close(null);
		hunt_clear_stop();
		keep(h, r, bound, control[0], report[1], k);
	}
	const int error = errno;
	close(control[0]);
	close(report[1]);
	if (pid < 0) {
		close(control[1]);
		close(report[0]);
		if (k->dir_fd >= 0) {
			close(k->dir_fd);
			(void)rmdir(k->dir.c_str());
		}
		k->dir_fd = -1;
		errno = error;
		return -1;
	}
	k->pid = pid;
	// Opened while the keeper is a child not yet reaped, so it is the
	// keeper's; a stop that must end a keeper goes through it.
	k->pidfd = pidfd_open_id(pid);
	k->control = control[1];
	k->report = report[0];
	fcntl(k->report, F_SETFL, fcntl(k->report, F_GETFL) | O_NONBLOCK);
	k->data.clear();
	return 0;
}

int keeper_read(struct keeper *k)
{
	char buffer[read_chunk];
	for (;;) {
		const ssize_t n = read(k->report, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return 0;
		if (n <= 0)
			return 1;
		k->data.append(buffer, static_cast<size_t>(n));
	}
}

run_end keeper_result(const struct keeper *k, struct run_result *r)
{
	struct wire w {};
	if (k->data.size() < sizeof w) {
		r->failure = "the run's keeper ended without a report";
		return run_end::failed;
	}
	memcpy(&w, k->data.data(), sizeof w);
	size_t at = sizeof w;
	std::string *parts[] = {&r->syscall,   &r->diagnosis,    &r->err_tail,
				&r->failure,   &r->survivors,    &r->out_tail,
				&r->check_err, &r->trace_fields, &r->trace_lines};
	for (size_t i = 0; i < std::size(parts); i++) {
		if (k->data.size() - at < w.sizes[i]) {
			r->failure = "the run's keeper sent a report cut short";
			return run_end::failed;
		}
		parts[i]->assign(k->data, at, w.sizes[i]);
		at += w.sizes[i];
	}
	r->status = w.status;
	r->signal = w.signal;
	r->dumped = w.dumped;
	r->seconds = w.seconds;
	r->have_verdict = w.have_verdict;
	r->v = w.v;
	r->processes.assign(w.reports,
			    w.reports + std::min<size_t>(w.processes, std::size(w.reports)));
	r->err_bytes = w.err_bytes;
	r->out_bytes = w.out_bytes;
	r->check_status = w.check_status;
	r->check_signal = w.check_signal;
	r->out_hash = w.out_hash;
	r->trace_cut = w.trace_cut;
	switch (w.kind) {
	case end_kind::ended:
		return run_end::ended;
	case end_kind::hang:
		return run_end::hang;
	case end_kind::stopped:
		return run_end::stopped;
	default:
		return run_end::failed;
	}
}
