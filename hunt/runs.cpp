// SPDX-License-Identifier: ISC
// The runs, -j at a time, each under a keeper of its own (keeper.cpp): the
// hunt starts keepers, reads their reports and tells them to end their
// runs when it stops. Of a run it kills only what a keeper that died left
// with it, known by the keeper's session; never a process it did not
// start, nor one another process gave it.
#include "hunt.h"
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t line_size = 256;
// After a stop, a keeper ends its run within its sweep's bound (5 s), and
// some time to be scheduled; past this it is ended itself.
constexpr int64_t stop_wait_usecs = 10000000;
// What a keeper that died left with this process.
constexpr int64_t stray_usecs = 1000000;

volatile sig_atomic_t stop_signal = 0;

struct active_run {
	struct keeper k;
	struct run_result *r = nullptr;
};

void clear_progress(const struct hunt_state *h)
{
	if (h->terminal)
		(void)write_all(STDERR_FILENO, "\r\033[K");
}

void classify(const struct hunt_state *h, struct run_result *r, int baseline_status)
{
	// Compared only once two baselines agreed on their output.
	r->differs = !r->baseline && h->compared &&
		     (r->out_bytes != h->baseline.out_bytes || r->out_hash != h->baseline.out_hash);
	if (r->signal != 0) {
		r->what = outcome::signal;
	} else if (r->differs || (r->check_status != -2 && r->check_status != 0)) {
		r->what = outcome::fail;
	} else if (r->baseline || r->status != baseline_status) {
		r->what = r->status == baseline_status ? outcome::pass : outcome::fail;
	} else {
		r->what =
		    r->have_verdict && !verdict_untested(&r->v) ? outcome::pass : outcome::untested;
	}
}

std::string run_name(const struct run_result *r)
{
	if (r->baseline)
		return "the baseline";
	return "the run at " + std::to_string(r->usecs) + " us, run " + std::to_string(r->run);
}

void own_failure(struct hunt_state *h, const struct run_result *r, const std::string &what)
{
	char escaped[escaped_size];
	escape_name(what.c_str(), escaped, sizeof escaped);
	clear_progress(h);
	(void)write_all(STDERR_FILENO, "brivet-hunt: " + run_name(r) + ": " + escaped + "\n");
	if (!h->failed)
		h->failure = run_name(r) + ": " + what;
	h->failed = 1;
}

// A keeper's report has come whole: the run is finished.
void finish(struct hunt_state *h, struct active_run *a, int baseline_status)
{
	keeper_end(h, &a->k, run_name(a->r));
	struct run_result *r = a->r;
	const run_end how = keeper_result(&a->k, r);
	diagnosis_split(&r->diagnosis, &r->samples);
	close(a->k.report);
	close(a->k.pidfd);
	if (a->k.control >= 0)
		close(a->k.control);
	a->k = {};
	if (!r->survivors.empty()) {
		std::string names;
		for (size_t at = 0; at < r->survivors.size();) {
			const size_t end = r->survivors.find('\n', at);
			names += (names.empty() ? "" : ", ") + r->survivors.substr(at, end - at);
			at = end == std::string::npos ? r->survivors.size() : end + 1;
		}
		own_failure(h, r, "would not end within 5 s: " + names);
	}
	switch (how) {
	case run_end::failed:
		own_failure(h, r, r->failure.empty() ? "the run failed" : r->failure);
		return;
	case run_end::stopped:
		return;
	case run_end::hang: {
		r->what = outcome::hang;
		// A replay's hang is said with its site.
		if (!r->only.empty())
			break;
		char header[line_size];
		if (r->baseline)
			(void)snprintf(header, sizeof header,
				       "brivet-hunt: baseline hung, after %.2f s: %s\n", r->seconds,
				       r->syscall.c_str());
		else
			(void)snprintf(header, sizeof header,
				       "brivet-hunt: hang at %u us, run %d, after %.2f s: %s\n",
				       r->usecs, r->run, r->seconds, r->syscall.c_str());
		clear_progress(h);
		report_write(h, header + r->diagnosis);
		break;
	}
	case run_end::ended:
		classify(h, r, baseline_status);
		break;
	}
	if (!r->failure.empty())
		own_failure(h, r, r->failure);
	r->done = 1;
}

// Keeps at most err_tail_kept of a run's standard error, but for the
// first run of its outcome, which the report shows.
void trim_tail(struct hunt_state *h, struct run_result *r)
{
	// Standard output's end is shown only for the first run whose output
	// differs.
	for (const struct run_result &other : h->runs)
		if (!r->differs || (&other != r && other.done && other.differs)) {
			r->out_tail.clear();
			r->out_tail.shrink_to_fit();
			break;
		}
	bool first = true;
	for (const struct run_result &other : h->runs)
		if (&other != r && other.done && other.what == r->what)
			first = false;
	// --trace: the stacks likewise, each run keeping its counts, so that
	// a long hunt's memory stays bounded.
	if (!first && !r->trace_fields.empty()) {
		r->trace_fields = trace_without_stacks(r->trace_fields);
		r->trace_lines.clear();
		r->trace_lines.shrink_to_fit();
	}
	if (!first && r->err_tail.size() > err_tail_kept)
		r->err_tail.erase(0, r->err_tail.size() - err_tail_kept);
}

// The runs in flight, and where the hunt is in its list.
struct driving {
	struct hunt_state *h;
	std::vector<struct run_result *> todo;
	double bound;
	int baseline_status;
	std::vector<struct active_run> active;
	size_t next = 0;
	size_t done = 0;
	int64_t stop_deadline = 0;
	bool progress = false;
	int64_t started = 0; // when the first run started
};

// "42 s", "3 min 4 s", "2 h 5 min": a duration for the progress line.
std::string duration_text(int64_t usecs)
{
	constexpr int64_t minute = 60;
	constexpr int64_t hour = 3600;
	const int64_t s = usecs / 1000000;
	if (s < minute)
		return std::to_string(s) + " s";
	if (s < hour)
		return std::to_string(s / minute) + " min " + std::to_string(s % minute) + " s";
	return std::to_string(s / hour) + " h " + std::to_string(s % hour / minute) + " min";
}

// "3 of 12 runs, 1 fault, at 100 us; 12 s so far, about 36 s left": the
// interval of the earliest run in flight (or next), and the time left as the runs
// done so far took on average.
void show_progress(const struct driving *d)
{
	const struct hunt_state *h = d->h;
	if (!h->terminal)
		return;
	size_t faults = 0;
	for (const struct run_result &r : h->runs)
		if (r.done && (r.what == outcome::fail || r.what == outcome::signal ||
			       r.what == outcome::hang))
			faults++;
	const size_t total = d->todo.size();
	std::string line = "\rbrivet-hunt: " + h->phase + std::to_string(d->done) + " of " +
			   std::to_string(total) + " runs, " + std::to_string(faults) +
			   (faults == 1 ? " fault" : " faults");
	const struct run_result *earliest = nullptr;
	for (const struct active_run &a : d->active)
		if (earliest == nullptr || a.r < earliest)
			earliest = a.r;
	// Between runs, the one to start next.
	if (earliest == nullptr && d->next < total)
		earliest = d->todo[d->next];
	if (earliest != nullptr)
		line += ", at " + std::to_string(earliest->usecs) + " us";
	const int64_t spent = monotonic_usecs() - d->started;
	line += "; " + duration_text(spent) + " so far";
	if (d->done > 0)
		line += ", about " +
			duration_text(spent / static_cast<int64_t>(d->done) *
				      static_cast<int64_t>(total - d->done)) +
			" left";
	(void)write_all(STDERR_FILENO, line + "\033[K");
}

// Keepers for the next runs, as many as -j allows.
void start_keepers(struct driving *d)
{
	while (d->next < d->todo.size() && d->active.size() < static_cast<size_t>(d->h->o.jobs)) {
		struct active_run a;
		a.r = d->todo[d->next];
		if (keeper_start(d->h, a.r, d->bound, &a.k) != 0) {
			own_failure(d->h, a.r, std::string("fork: ") + strerror(errno));
			return;
		}
		d->next++;
		d->active.push_back(std::move(a));
	}
}

// Each keeper ends its run when its control pipe closes.
void tell_stop(struct driving *d)
{
	for (struct active_run &a : d->active) {
		close(a.k.control);
		a.k.control = -1;
	}
	d->stop_deadline = monotonic_usecs() + stop_wait_usecs;
}

// A keeper that will not end is ended (a child not yet reaped, so its id is
// still its own); what it held comes here.
void end_keepers(struct driving *d)
{
	for (const struct active_run &a : d->active)
		(void)pidfd_signal(a.k.pidfd, SIGKILL);
	for (struct active_run &a : d->active) {
		keeper_end(d->h, &a.k, run_name(a.r));
		close(a.k.report);
		close(a.k.pidfd);
	}
	d->active.clear();
}

// The reports that have come whole, each run finished.
void collect(struct driving *d, const std::vector<struct pollfd> &fds)
{
	bool finished = false;
	for (size_t i = d->active.size(); i-- > 0;) {
		struct active_run &a = d->active[i];
		if (fds[i].revents == 0 || keeper_read(&a.k) == 0)
			continue;
		finish(d->h, &a, d->baseline_status);
		// A replay's run goes into the JSON with its site, at the end.
		if (a.r->done && !a.r->baseline && a.r->only.empty()) {
			json_write(d->h, json_run(d->h, *a.r, d->h->json_runs++ == 0));
			trim_tail(d->h, a.r);
			d->done++;
		}
		d->active.erase(d->active.begin() + static_cast<std::ptrdiff_t>(i));
		finished = true;
	}
	if (!finished)
		return;
	if (d->progress)
		show_progress(d);
}

// Waits for the keepers' reports, or a stop signal: with a tick while
// stopping, and for the progress line's clock. ppoll's count.
int wait_reports(const struct driving *d, bool stopping, const sigset_t *open_mask,
		 std::vector<struct pollfd> *fds)
{
	fds->reserve(d->active.size());
	for (const struct active_run &a : d->active)
		fds->push_back({a.k.report, POLLIN, 0});
	struct timespec tick = {1, 0};
	const bool ticking = stopping || (d->progress && d->h->terminal);
	return ppoll(fds->data(), fds->size(), ticking ? &tick : nullptr, open_mask);
}

// Keepers for the runs in todo, as many as -j allows while no stop or
// failure has come; then their reports, until every run started is done.
void drive(struct hunt_state *h, std::vector<struct run_result *> todo, double bound,
	   int baseline_status)
{
	struct driving d = {h, std::move(todo), bound, baseline_status, {}};
	sigset_t open_mask;
	sigprocmask(SIG_BLOCK, nullptr, &open_mask);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		sigdelset(&open_mask, signal);
	// The baseline runs alone, without a progress line.
	d.progress = !d.todo.empty() && !d.todo.front()->baseline;
	d.started = monotonic_usecs();
	if (d.progress)
		show_progress(&d);
	for (;;) {
		const bool stopping = stop_signal != 0 || h->failed;
		if (!stopping)
			start_keepers(&d);
		if (d.active.empty())
			break;
		if (stopping && d.stop_deadline == 0)
			tell_stop(&d);
		std::vector<struct pollfd> fds;
		const int ready = wait_reports(&d, stopping, &open_mask, &fds);
		if (ready < 0 && errno != EINTR)
			break;
		if (d.stop_deadline != 0 && monotonic_usecs() > d.stop_deadline) {
			end_keepers(&d);
			break;
		}
		if (ready > 0)
			collect(&d, fds);
		else if (ready == 0 && d.progress)
			show_progress(&d);
	}
	clear_progress(h);
	if (stop_signal != 0)
		h->stopped = 1;
}

} // namespace

void keeper_end(struct hunt_state *h, struct keeper *k, const std::string &name)
{
	// Its orphans come here as it exits, before it can be waited for;
	// while it is not reaped its id, which is their session's, is its own.
	siginfo_t info{};
	while (waitid(P_PID, static_cast<id_t>(k->pid), &info, WEXITED | WNOWAIT) < 0 &&
	       errno == EINTR) {
	}
	// A /proc of another PID namespace would name other processes. The
	// keeper, its session's leader, is among them, and may be reaped
	// there: by then its session holds its id, as long as any is left.
	if (h->proc_readable) {
		const std::set<pid_t> session = {k->pid};
		(void)end_descendants(&session, stray_usecs, nullptr);
	}
	if (k->dir_fd >= 0) {
		std::vector<std::string> mounts;
		remove_run_directory(k->dir_fd, k->dir, &mounts);
		for (std::string &path : mounts)
			h->left_mounted.push_back(path.append(" (").append(name).append(")"));
		close(k->dir_fd);
		k->dir_fd = -1;
	}
	(void)reap(k->pid, nullptr);
}

// The report goes on as long as its reader does; once it has left (or the
// disk is full), one line says so, the rest is dropped and the hunt goes
// on to clean up.
void report_write(struct hunt_state *h, const std::string &text)
{
	if (h->report_lost)
		return;
	if (output_write("brivet-hunt", h->report_fd, text.data(), text.size()) != 0)
		h->report_lost = 1;
}

void json_write(struct hunt_state *h, const std::string &text)
{
	if (h->json_fd < 0 || h->json_failed)
		return;
	if (write_all(h->json_fd, text) != 0) {
		h->json_failed = errno;
		hunt_failure(h->o.json.c_str(), errno);
	}
}

int write_all(int fd, const std::string &text)
{
	return write_all(fd, text.data(), text.size());
}

void hunt_failure(const char *what, int error)
{
	write_program_failure("brivet-hunt", what, error);
}

int hunt_stop_signal()
{
	return stop_signal;
}

void hunt_on_stop(int signal)
{
	stop_signal = signal;
}

void hunt_clear_stop()
{
	stop_signal = 0;
}

int supervise_setup()
{
	keeper_setup();
	// What a keeper that died leaves comes here, to be ended.
	if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
		hunt_failure("PR_SET_CHILD_SUBREAPER", errno);
		return -1;
	}
	// A reader that left ends the report, never the clean-up.
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, nullptr);
	// Taken only where the hunt waits (ppoll), so that no stop is missed
	// between a look at the flag and the wait.
	sigset_t stops;
	sigemptyset(&stops);
	struct sigaction action {};
	action.sa_handler = hunt_on_stop;
	sigemptyset(&action.sa_mask);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
		sigaction(signal, &action, nullptr);
		sigaddset(&stops, signal);
	}
	sigprocmask(SIG_BLOCK, &stops, nullptr);
	return 0;
}

int run_baseline(struct hunt_state *h, double bound_seconds)
{
	h->baseline.baseline = true;
	h->baseline2.baseline = true;
	drive(h, {&h->baseline}, bound_seconds, 0);
	if (!h->baseline.done || h->stopped)
		return h->stopped ? 0 : -1;
	// Twice, to know whether the output varies by itself.
	if (h->o.compare && h->baseline.what == outcome::pass) {
		drive(h, {&h->baseline2}, bound_seconds, 0);
		if (!h->baseline2.done || h->stopped)
			return h->stopped ? 0 : -1;
		h->compared = h->baseline2.out_bytes == h->baseline.out_bytes &&
			      h->baseline2.out_hash == h->baseline.out_hash;
	}
	return 0;
}

void run_all(struct hunt_state *h)
{
	const size_t runs = static_cast<size_t>(h->o.runs);
	const size_t total = h->o.intervals.size() * runs;
	// A shard's share is fixed by the index alone, so that every shard of
	// the hunt, on any machine, agrees on it without telling another.
	const size_t count = h->o.shard_count > 0 ? static_cast<size_t>(h->o.shard_count) : 1;
	const size_t own = h->o.shard_count > 0 ? static_cast<size_t>(h->o.shard_index - 1) : 0;
	h->runs.clear();
	for (size_t i = own; i < total; i += count) {
		struct run_result r;
		r.usecs = h->o.intervals[i / runs];
		r.run = static_cast<int>(i % runs) + 1;
		r.index = i;
		h->runs.push_back(std::move(r));
	}
	std::vector<struct run_result *> todo;
	todo.reserve(h->runs.size());
	for (struct run_result &r : h->runs)
		todo.push_back(&r);
	drive(h, todo, h->bound, h->baseline.status);
}

void run_some(struct hunt_state *h, const std::vector<struct run_result *> &todo)
{
	drive(h, todo, h->bound, h->baseline.status);
}

struct run_request hunt_request(const struct hunt_state *h, const struct run_result *r,
				struct stop_guard *guard)
{
	const struct run_choices choices = {
	    .usecs = r->usecs,
	    .signal = h->o.signal,
	    .command = h->o.command,
	    .nowait = h->o.nowait,
	    .all = h->o.all,
	    .verbose = 0,
	    .library = h->library.empty() ? nullptr : h->library.c_str(),
	    .proc_unusable = h->proc_readable ? 0 : 1,
	    .guard = guard,
	    .trace = h->o.trace,
	    .only = r->only.empty() ? nullptr : r->only.c_str(),
	};
	return run_request_make(&choices);
}
