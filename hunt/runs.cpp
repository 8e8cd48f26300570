// SPDX-License-Identifier: ISC
// Starting the runs, each in a process group of its own with its output
// captured, holding each to its bound, and ending whatever a run leaves.
#include "hunt.h"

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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The signalling child reports within milliseconds of the command's end.
constexpr int verdict_timeout_ms = 2000;
constexpr size_t tail_lines = 10;
constexpr size_t tail_bytes = 4096;
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;
constexpr double usecs_per_s = 1e6;
constexpr int64_t usecs_per_ms = 1000;
constexpr int64_t ns_per_usec = 1000;
// Rounds of ending orphans, each of which may hand over more: a bound
// keeps a fork bomb from holding the hunt.
constexpr int orphan_rounds = 100;
// A poll wakes at least this often, to look at the bounds again.
constexpr int64_t poll_max_ms = 60000;
constexpr size_t line_size = 256;

volatile sig_atomic_t stop_signal = 0;

void on_stop(int signal)
{
	stop_signal = signal;
}

// A run in flight.
struct active_run {
	size_t index = 0; // into h->runs; unused for the baseline
	pid_t pid = -1;   // the command, leader of its own group
	int pidfd = -1;
	int verdict_fd = -1;
	int out = -1;
	int err = -1;
	int64_t start = 0;
	int64_t deadline = 0;
};

void close_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

// A file no one else sees, gone once closed.
int capture_file()
{
	const char *dir = getenv("TMPDIR");
	if (dir == nullptr || *dir == '\0')
		dir = "/tmp";
	int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd >= 0)
		return fd;
	std::string path = std::string(dir) + "/brivet-hunt.XXXXXX";
	fd = mkostemp(path.data(), O_CLOEXEC);
	if (fd >= 0)
		unlink(path.c_str());
	return fd;
}

// The last lines of what fd holds, each escaped as names in messages are.
std::string tail_of(int fd)
{
	struct stat st {};
	if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0)
		return "";
	const auto size = static_cast<size_t>(st.st_size);
	const size_t from = size > tail_bytes ? size - tail_bytes : 0;
	std::string text(size - from, '\0');
	const ssize_t n = pread(fd, text.data(), text.size(), static_cast<off_t>(from));
	if (n <= 0)
		return "";
	text.resize(static_cast<size_t>(n));
	// A line cut by where the read began is dropped.
	if (from > 0 && text.find('\n') != std::string::npos)
		text.erase(0, text.find('\n') + 1);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	std::vector<std::string> lines;
	size_t end = text.size();
	while (lines.size() < tail_lines) {
		const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
		const size_t begin = nl == std::string::npos ? 0 : nl + 1;
		lines.push_back(text.substr(begin, end - begin));
		if (nl == std::string::npos)
			break;
		end = nl;
	}
	std::string tail;
	char escaped[escaped_size];
	for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
		escape_name(line->c_str(), escaped, sizeof escaped);
		tail += escaped;
		tail += '\n';
	}
	return tail;
}

int open_pidfd(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The command alone, without signals, as brivet-run -s would run it.
pid_t spawn_plain(char *const *command, int in, int out, int err)
{
	const pid_t pid = fork();
	if (pid != 0) {
		if (pid > 0)
			setpgid(pid, pid);
		return pid;
	}
	setpgid(0, 0);
	if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
	    dup2(err, STDERR_FILENO) < 0)
		_exit(status_cannot_run);
	execvp(command[0], command);
	const int error = errno;
	char escaped[escaped_size];
	escape_name(command[0], escaped, sizeof escaped);
	char line[message_size];
	const int n =
	    snprintf(line, sizeof line, "brivet-hunt: '%s': %s\n", escaped, strerror(error));
	if (n > 0)
		(void)!write(STDERR_FILENO, line,
			     std::min(static_cast<size_t>(n), sizeof line - 1));
	_exit(error == ENOENT ? status_not_found : status_cannot_run);
}

int64_t bound_usecs(double seconds)
{
	return static_cast<int64_t>(seconds * usecs_per_s);
}

// Starts the command for r: plainly for the baseline, else signalled.
int start_run(struct hunt_state *h, const struct run_result *r, int devnull, struct active_run *a)
{
	a->out = capture_file();
	a->err = capture_file();
	if (a->out < 0 || a->err < 0) {
		hunt_failure("capture file", errno);
		return -1;
	}
	a->start = monotonic_usecs();
	if (r->usecs == 0) {
		a->pid = spawn_plain(h->o.command, devnull, a->out, a->err);
	} else {
		const struct run_request request = {
		    r->usecs,
		    h->o.signal,
		    1,
		    1,
		    0,
		    h->library.empty() ? nullptr : h->library.c_str(),
		    h->o.command,
		    nullptr};
		const struct spawn_streams streams = {devnull, a->out, a->err, 1};
		a->pid = spawn_signalled(&request, &streams, &a->verdict_fd);
	}
	if (a->pid < 0) {
		hunt_failure("fork", errno);
		return -1;
	}
	a->pidfd = open_pidfd(a->pid);
	if (a->pidfd < 0) {
		hunt_failure("pidfd_open", errno);
		return -1;
	}
	return 0;
}

void kill_group(pid_t pgid)
{
	if (pgid > 0)
		killpg(pgid, SIGKILL);
}

pid_t reap(pid_t pid, int *status)
{
	pid_t got = 0;
	while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
	}
	return got;
}

// The run's command has ended: how, and what its signaller saw.
void finish_exit(struct active_run *a, struct run_result *r, int baseline_status)
{
	int status = 0;
	reap(a->pid, &status);
	r->seconds = static_cast<double>(monotonic_usecs() - a->start) / usecs_per_s;
	if (a->verdict_fd >= 0)
		r->have_verdict = verdict_read(a->verdict_fd, &r->v, verdict_timeout_ms) == 0;
	// What the command left running in its group goes with it.
	kill_group(a->pid);
	if (WIFEXITED(status)) {
		r->status = WEXITSTATUS(status);
		if (r->usecs == 0 || r->status != baseline_status)
			r->what = r->status == baseline_status ? outcome::pass : outcome::fail;
		else
			r->what = r->have_verdict && !verdict_untested(&r->v) ? outcome::pass
									      : outcome::untested;
	} else {
		r->signal = WTERMSIG(status);
		r->what = outcome::signal;
	}
}

void clear_progress(const struct hunt_state *h)
{
	if (h->terminal)
		write_all(STDERR_FILENO, "\r\033[K");
}

// The bound has passed: read where the run sits, print it, then end the
// whole tree, those that left the group included.
void finish_hang(struct hunt_state *h, struct active_run *a, struct run_result *r)
{
	r->seconds = static_cast<double>(monotonic_usecs() - a->start) / usecs_per_s;
	r->what = outcome::hang;
	const struct diagnosis d = diagnose(a->pid);
	r->syscall = d.syscall;
	r->diagnosis = d.text;
	char header[line_size];
	if (r->usecs == 0)
		(void)snprintf(header, sizeof header,
			       "brivet-hunt: baseline hung, after %.2f s: %s\n", r->seconds,
			       d.syscall.c_str());
	else
		(void)snprintf(header, sizeof header,
			       "brivet-hunt: hang at %u us, run %d, after %.2f s: %s\n", r->usecs,
			       r->run, r->seconds, d.syscall.c_str());
	clear_progress(h);
	write_all(STDOUT_FILENO, header + d.text);
	kill_group(a->pid);
	for (const pid_t pid : d.tree)
		kill(pid, SIGKILL);
	int status = 0;
	reap(a->pid, &status);
}

bool is_active(const std::vector<struct active_run> &active, pid_t pid)
{
	return std::any_of(active.begin(), active.end(),
			   [pid](const struct active_run &a) { return a.pid == pid; });
}

// Ends every child of this process that is neither a running command nor
// in one's group: what ended runs left behind, which came to this process
// as their subreaper.
void end_orphans(const std::vector<struct active_run> &active)
{
	for (int round = 0; round < orphan_rounds; round++) {
		int ended = 0;
		for (const pid_t child : own_children()) {
			if (is_active(active, child) || is_active(active, getpgid(child)))
				continue;
			kill(child, SIGKILL);
			int status = 0;
			reap(child, &status);
			ended++;
		}
		if (ended == 0)
			return;
	}
}

void release(struct active_run *a)
{
	close_fd(&a->pidfd);
	close_fd(&a->verdict_fd);
	close_fd(&a->out);
	close_fd(&a->err);
}

void show_progress(const struct hunt_state *h, size_t done, size_t total)
{
	if (!h->terminal)
		return;
	size_t faults = 0;
	for (const struct run_result &r : h->runs)
		if (r.done && (r.what == outcome::fail || r.what == outcome::signal ||
			       r.what == outcome::hang))
			faults++;
	char line[line_size];
	(void)snprintf(line, sizeof line, "\rbrivet-hunt: %zu of %zu runs, %zu fault%s\033[K", done,
		       total, faults, faults == 1 ? "" : "s");
	write_all(STDERR_FILENO, line);
}

int devnull_fd()
{
	return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Waits for the first of the active runs to end or reach its bound, and
// finishes it; -1 when a stop signal came instead.
int wait_one(struct hunt_state *h, std::vector<struct active_run> *active,
	     std::vector<struct run_result *> *results, int baseline_status)
{
	std::vector<struct pollfd> fds;
	int64_t soonest = active->front().deadline;
	for (const struct active_run &a : *active) {
		fds.push_back({a.pidfd, POLLIN, 0});
		soonest = std::min(soonest, a.deadline);
	}
	const int64_t now = monotonic_usecs();
	const int timeout_ms =
	    soonest <= now ? 0
			   : static_cast<int>(std::min<int64_t>(
				 (soonest - now + usecs_per_ms - 1) / usecs_per_ms, poll_max_ms));
	const int n = poll(fds.data(), fds.size(), timeout_ms);
	if (n < 0 && errno != EINTR)
		return -1;
	if (stop_signal != 0)
		return -1;
	const int64_t after = monotonic_usecs();
	for (size_t i = fds.size(); i-- > 0;) {
		struct active_run &a = (*active)[i];
		struct run_result *r = (*results)[i];
		if (fds[i].revents != 0)
			finish_exit(&a, r, baseline_status);
		else if (after >= a.deadline)
			finish_hang(h, &a, r);
		else
			continue;
		r->err_tail = tail_of(a.err);
		r->done = 1;
		release(&a);
		active->erase(active->begin() + static_cast<std::ptrdiff_t>(i));
		results->erase(results->begin() + static_cast<std::ptrdiff_t>(i));
	}
	end_orphans(*active);
	return 0;
}

// A stop signal: nothing of the runs in flight may outlive the hunt.
void end_all(std::vector<struct active_run> *active)
{
	for (struct active_run &a : *active) {
		const std::vector<pid_t> tree = process_tree(a.pid);
		kill_group(a.pid);
		for (const pid_t pid : tree)
			kill(pid, SIGKILL);
		int status = 0;
		reap(a.pid, &status);
		release(&a);
	}
	active->clear();
	end_orphans(*active);
}

} // namespace

int64_t monotonic_usecs()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * static_cast<int64_t>(usecs_per_s) + ts.tv_nsec / ns_per_usec;
}

void write_all(int fd, const std::string &text)
{
	size_t at = 0;
	while (at < text.size()) {
		const ssize_t n = write(fd, text.data() + at, text.size() - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		at += static_cast<size_t>(n);
	}
}

void hunt_failure(const char *what, int error)
{
	char escaped[escaped_size];
	escape_name(what, escaped, sizeof escaped);
	write_all(STDERR_FILENO,
		  std::string("brivet-hunt: '") + escaped + "': " + strerror(error) + "\n");
}

int stop_requested()
{
	return stop_signal;
}

void supervise_setup()
{
	// Orphans of a run come back here, to be ended with it.
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
	struct sigaction action {};
	action.sa_handler = on_stop;
	sigemptyset(&action.sa_mask);
	// No SA_RESTART: the wait must end to clean up.
	for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		sigaction(signal, &action, nullptr);
}

int run_baseline(struct hunt_state *h, double bound_seconds)
{
	const int devnull = devnull_fd();
	std::vector<struct active_run> active(1);
	struct run_result *r = &h->baseline;
	if (devnull < 0 || start_run(h, r, devnull, active.data()) != 0) {
		if (devnull >= 0)
			close(devnull);
		release(active.data());
		return -1;
	}
	close(devnull);
	active[0].deadline = active[0].start + bound_usecs(bound_seconds);
	std::vector<struct run_result *> results{r};
	while (!active.empty())
		if (wait_one(h, &active, &results, 0) != 0) {
			h->stopped = 1;
			end_all(&active);
		}
	return 0;
}

void run_all(struct hunt_state *h)
{
	const size_t runs = static_cast<size_t>(h->o.runs);
	const size_t total = h->o.intervals.size() * runs;
	h->runs.assign(total, {});
	for (size_t i = 0; i < total; i++) {
		h->runs[i].usecs = h->o.intervals[i / runs];
		h->runs[i].run = static_cast<int>(i % runs) + 1;
	}
	const int devnull = devnull_fd();
	if (devnull < 0) {
		hunt_failure("/dev/null", errno);
		h->stopped = 1;
		return;
	}
	std::vector<struct active_run> active;
	std::vector<struct run_result *> results;
	size_t next = 0;
	size_t done = 0;
	show_progress(h, 0, total);
	while (next < total || !active.empty()) {
		while (next < total && active.size() < static_cast<size_t>(h->o.jobs) &&
		       stop_signal == 0) {
			struct active_run a;
			struct run_result *r = &h->runs[next++];
			if (start_run(h, r, devnull, &a) != 0) {
				release(&a);
				h->stopped = 1;
				next = total;
				break;
			}
			a.deadline = a.start + bound_usecs(h->bound);
			active.push_back(a);
			results.push_back(r);
		}
		if (active.empty())
			break;
		const size_t before = active.size();
		if (wait_one(h, &active, &results, h->baseline.status) != 0) {
			h->stopped = 1;
			end_all(&active);
			break;
		}
		done += before - active.size();
		show_progress(h, done, total);
	}
	close(devnull);
	clear_progress(h);
}
