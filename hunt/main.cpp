// SPDX-License-Identifier: ISC
// brivet-hunt: runs a command once without signals, to learn its status,
// then again and again under brivet-run's signalling at each interval, each
// run to a bound, and reports what failed, what hung and where.
#include "child.h"
#include "hunt.h"
#include "preload.h"
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A baseline that takes longer is taken for hung.
constexpr double baseline_bound_default = 60;
// The runs' bound without -t: ten times the baseline, at least this.
constexpr double run_bound_min = 5;
constexpr double run_bound_factor = 10;
// Read and written by its owner, read by others, as files are made.
constexpr mode_t json_mode = 0644;

} // namespace

// --json: opened, and its head written, before anything runs, so that a
// file that cannot be written is refused at once. "-" is standard output,
// and the report then goes to standard error.
int open_json(struct hunt_state *h)
{
	if (h->o.json.empty())
		return 0;
	if (h->o.json == "-") {
		h->json_fd = STDOUT_FILENO;
		h->report_fd = STDERR_FILENO;
	} else {
		h->json_fd =
		    open(h->o.json.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, json_mode);
		if (h->json_fd < 0) {
			hunt_failure(h->o.json.c_str(), errno);
			return -1;
		}
	}
	json_write(h, json_head(h));
	return h->json_failed ? -1 : 0;
}

// The JSON's end, and the file closed: a failed close (NFS, a full disk
// found late) loses it too.
void close_json(struct hunt_state *h)
{
	if (h->json_fd < 0)
		return;
	json_write(h, json_tail(h));
	if (h->json_fd != STDOUT_FILENO && close(h->json_fd) != 0 && !h->json_failed) {
		h->json_failed = errno;
		hunt_failure(h->o.json.c_str(), errno);
	}
	h->json_fd = -1;
}

namespace {

// The status to exit with; a hunt ended by a stop signal dies by it, as
// the shell that sent it expects, once it has cleaned up and reported.
int finish(struct hunt_state *h, int status)
{
	if (h->json_failed && status == 0)
		status = status_not_hunted;
	if (h->stop_signal != 0) {
		(void)signal(h->stop_signal, SIG_DFL);
		sigset_t stops;
		sigemptyset(&stops);
		sigaddset(&stops, h->stop_signal);
		sigprocmask(SIG_UNBLOCK, &stops, nullptr);
		(void)raise(h->stop_signal);
	}
	return status;
}

// The hunt holds every run to the baseline's status, so it needs one that
// succeeds without signals.
int baseline_failed(struct hunt_state *h, const struct run_result &b)
{
	std::string text = "brivet-hunt: baseline failed: " + describe_end(&b, h->bound, nullptr);
	if (&b == &h->baseline2)
		text += ", the second time";
	text += "\n" + err_report(b.err_tail) + check_report(b);
	(void)write_all(STDERR_FILENO, text);
	json_write(h, json_baseline(h));
	close_json(h);
	return status_not_hunted;
}

// -c: the preload library beside this program, and a command it can reach.
int find_library(struct hunt_state *h)
{
	char path[PATH_MAX];
	// Refused before the baseline: every run would fail.
	if (preload_check("brivet-hunt", h->o.command[0], path, sizeof path) != 0)
		return -1;
	h->library = path;
	return 0;
}

// Without /proc the signalling child cannot see the command's handler,
// and every run would come back untested: refused before the baseline,
// unless -n asks for signals from the start. -a cannot follow the
// command's processes without it even then, and every run would pass
// having reached the command alone, as brivet-run refuses it too.
int check_proc(struct hunt_state *h)
{
	if (proc_usable())
		return 0;
	if (h->o.all) {
		(void)write_all(
		    STDERR_FILENO,
		    "brivet-hunt: /proc is not mounted for this PID namespace; -a needs "
		    "it to follow the command's processes\n");
		return -1;
	}
	if (!h->o.nowait) {
		(void)write_all(STDERR_FILENO,
				"brivet-hunt: /proc is not mounted for this PID namespace; it is "
				"needed to see the command's handler (-n signals without it, "
				"unchecked)\n");
		return -1;
	}
	h->proc_readable = 0;
	return 0;
}

// --stdin: one that cannot be read is refused now. A directory opens, but
// every read of it fails, and each run would read nothing and pass. A
// socket does not open (ENXIO). Opened without blocking, so that a FIFO
// does not wait for its writer here, and kept open in h->stdin_fd: a
// writer that came would otherwise be left without a reader. 0, or -1
// once the failure is said.
int open_stdin(struct hunt_state *h)
{
	if (h->o.stdin_path.empty())
		return 0;
	h->stdin_fd = open(h->o.stdin_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	int error = h->stdin_fd < 0 ? errno : 0;
	struct stat st {};
	if (h->stdin_fd >= 0 && fstat(h->stdin_fd, &st) != 0)
		error = errno;
	else if (h->stdin_fd >= 0 && S_ISDIR(st.st_mode))
		error = EISDIR;
	if (error == 0)
		return 0;
	if (h->stdin_fd >= 0)
		close(h->stdin_fd);
	h->stdin_fd = -1;
	hunt_failure(h->o.stdin_path.c_str(), error);
	return -1;
}

// The brivet-run beside this program, which the lines that reproduce runs
// name: bare where PATH finds that same file, else by its path, so that a
// line pasted from a build tree does not say "command not found" or run
// another version. Bare where there is none beside it.
std::string find_brivet_run()
{
	char exe[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return "brivet-run";
	exe[n] = '\0';
	std::string beside(exe);
	beside.erase(beside.rfind('/') + 1);
	beside += "brivet-run";
	struct stat mine {};
	if (stat(beside.c_str(), &mine) != 0 || access(beside.c_str(), X_OK) != 0)
		return "brivet-run";
	// The first brivet-run PATH gives, as sh finds it; an empty entry is
	// the working directory.
	const char *path = getenv("PATH");
	std::string list = path != nullptr ? path : "";
	size_t at = 0;
	while (path != nullptr && at <= list.size()) {
		size_t end = list.find(':', at);
		if (end == std::string::npos)
			end = list.size();
		std::string dir = list.substr(at, end - at);
		const std::string candidate = (dir.empty() ? "." : dir) + "/brivet-run";
		struct stat found {};
		if (stat(candidate.c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
		    access(candidate.c_str(), X_OK) == 0)
			return found.st_dev == mine.st_dev && found.st_ino == mine.st_ino
				   ? "brivet-run"
				   : shell_quote(beside);
		at = end + 1;
	}
	return shell_quote(beside);
}

// --trace: a command each run can trace, refused before any runs.
int check_trace(const struct hunt_state *h)
{
	char why[message_size];
	if (trace_possible(h->o.command[0], why, sizeof why) == 0)
		return 0;
	char name[escaped_size];
	escape_name(h->o.command[0], name, sizeof name);
	const std::string line = std::string("brivet-hunt: --trace: '") + name + "' " + why + "\n";
	write_message(line.c_str(), static_cast<int>(line.size()));
	return -1;
}

} // namespace

int main(int argc, char **argv)
{
	struct hunt_state h;
	const int status = read_arguments(argc, argv, &h.o);
	if (status != 0)
		return status < 0 ? 0 : status;
	h.brivet_run = find_brivet_run();
	// Nothing runs: the shards ran it all.
	if (h.o.merge) {
		(void)signal(SIGPIPE, SIG_IGN);
		return finish(&h, merge_shards(&h));
	}
	if (h.o.preload && find_library(&h) != 0)
		return status_not_hunted;
	if (check_proc(&h) != 0 || signaller_prepare("brivet-hunt", h.proc_readable, h.o.all) != 0)
		return status_not_hunted;
	if (open_stdin(&h) != 0)
		return status_not_hunted;
	if (h.o.trace && check_trace(&h) != 0)
		return status_not_hunted;
	if (supervise_setup() != 0)
		return status_not_hunted;
	// The progress line redraws itself with a carriage return and an erase
	// to the line's end, which a dumb terminal lacks; where TERM is unset,
	// as it was before, it is written.
	const char *term = getenv("TERM");
	h.terminal = !h.o.quiet && isatty(STDERR_FILENO) != 0 &&
		     (term == nullptr || strcmp(term, "dumb") != 0);
	if (open_json(&h) != 0)
		return status_not_hunted;
	// A FIFO gives its data once: read now, for every run.
	const int captured = stdin_capture(&h);
	if (captured != 0) {
		h.stop_signal = hunt_stop_signal();
		json_write(&h, json_baseline(&h));
		close_json(&h);
		return finish(&h, status_not_hunted);
	}

	h.bound = h.o.seconds > 0 ? h.o.seconds : baseline_bound_default;
	run_baseline(&h, h.bound);
	const bool twice = h.o.compare && h.baseline.what == outcome::pass;
	if (!h.baseline.done || h.stopped || (twice && !h.baseline2.done)) {
		h.stop_signal = hunt_stop_signal();
		json_write(&h, json_baseline(&h));
		close_json(&h);
		return finish(&h, status_not_hunted);
	}
	if (h.baseline.what != outcome::pass)
		return baseline_failed(&h, h.baseline);
	if (twice && h.baseline2.what != outcome::pass)
		return baseline_failed(&h, h.baseline2);

	const double baseline_seconds = std::max(h.baseline.seconds, h.baseline2.seconds);
	h.bound = h.o.seconds > 0 ? h.o.seconds
				  : std::max(run_bound_min, run_bound_factor * baseline_seconds);
	json_write(&h, json_baseline(&h));
	run_all(&h);
	replay_sites(&h);
	h.stop_signal = hunt_stop_signal();

	report_write(&h, report_text(&h));
	close_json(&h);
	return finish(&h, hunt_status(&h));
}
