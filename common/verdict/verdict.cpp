// SPDX-License-Identifier: ISC
// What a run tested, as a record and as the line that says it.
#include "verdict.h"
#include "proc.h"
#include "request.h"
#include "signals.h"
#include "text.h"
#include "units.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint64_t percent = 100;
// Fewer checks than this say nothing of how often the signal was blocked.
constexpr uint64_t checks_min = 10;

// The C library's text for an error, without strerror's locale and
// buffer.
const char *error_name(int error)
{
	static char unknown[sizeof "Unknown error -2147483648"];
	return error_text(error, unknown, sizeof unknown);
}

unsigned long long share(uint64_t part, uint64_t whole)
{
	return whole == 0 ? 0 : static_cast<unsigned long long>(part * percent / whole);
}

// Seconds with three decimals, from whole numbers.
void add_seconds(struct message_text *t, int64_t usecs)
{
	const int64_t msecs = usecs / usecs_per_msec;
	message_format(t, "%lld.%03lld s", static_cast<long long>(msecs / usecs_per_msec),
		       static_cast<long long>(msecs % usecs_per_msec));
}

void add_name(struct message_text *t, const struct run_request *r, const struct verdict *v)
{
	char who[shown_size];
	command_shown(r->command[0], v->name, who, sizeof who);
	message_format(t, "%s", who);
}

// The child found the command ended at its first look: how long it ran is
// not known, and what was seen is said instead.
int started_late(const struct verdict *v)
{
	return v->ran_usecs < 0;
}

constexpr char late_phrase[] = "the signalling child started after";

// -v's time: " in 1.234 s", or what was seen instead.
void add_ran_in(struct message_text *t, const struct verdict *v)
{
	if (started_late(v)) {
		message_format(t, "; %s it ended", late_phrase);
		return;
	}
	message_format(t, " in ");
	add_seconds(t, v->ran_usecs);
}

// The line of a run that sent nothing, its command ended before the child
// first looked: "brivet-run: what: the signalling child started after
// 'cmd' ended", in place of how long it ran.
void add_late_line(struct message_text *t, const struct run_request *r, const struct verdict *v,
		   const char *what)
{
	message_format(t, "brivet-run: %s: %s ", what, late_phrase);
	add_name(t, r, v);
	message_format(t, " ended");
}

void add_checks(struct message_text *t, const struct verdict *v)
{
	if (!v->checked)
		message_format(t, "; nothing could be checked");
	else if (v->checks < checks_min)
		message_format(t, "; too few checks (%llu) to tell how often it was blocked",
			       static_cast<unsigned long long>(v->checks));
	else
		message_format(t, "; blocked or pending at %llu%% of %llu checks",
			       static_cast<unsigned long long>(v->blocked * percent / v->checks),
			       static_cast<unsigned long long>(v->checks));
	if (!v->checked || v->checks < checks_min)
		return;
	if (v->uninterruptible > 0)
		message_format(t, ", pending in an uninterruptible call (state D) at %llu%%",
			       share(v->uninterruptible, v->checks));
	if (v->discarded > 0)
		message_format(t, ", discarded (its action to ignore it) at %llu%%",
			       share(v->discarded, v->checks));
	if (v->uncaught > 0)
		message_format(t, ", not caught at %llu%%", share(v->uncaught, v->checks));
	// -a's walks do not sample the state of the thread a send goes to.
	if (!v->all)
		message_format(
		    t, "; blocked in a call at %llu%% of sends (sampled at %llu of them)",
		    share(v->sleeping, v->checks), static_cast<unsigned long long>(v->checks));
}

void add_failures(struct message_text *t, const struct verdict *v)
{
	if (v->failed > 0)
		message_format(t, "; %llu sends failed (the first: %s)",
			       static_cast<unsigned long long>(v->failed),
			       error_name(v->first_error));
}

void add_preload(struct message_text *t, const struct run_request *r, const struct verdict *v)
{
	if (r->library == nullptr)
		return;
	if (!v->preloaded)
		message_format(t, "; the preload library did not load");
	else if (v->handled < 0)
		message_format(t, "; handled unknown");
	else
		message_format(t, "; handled %lld", static_cast<long long>(v->handled));
	if (!v->preloaded)
		return;
	// What the signals did, which is not what the program's code did with
	// it: the C library retries some interrupted calls itself.
	if (v->handled > 0 && v->interrupted >= 0)
		message_format(t,
			       "; %lld system calls cut short by them (not the program's own EINTR "
			       "paths, which may have run fewer times)",
			       static_cast<long long>(v->interrupted));
	else if (v->handled > 0)
		message_format(t, "; system calls cut short unknown on this machine");
	if (v->handler == handler_preloaded)
		message_format(t, "; the handler was brivet's");
	else if (v->handler == handler_own)
		message_format(t, "; the command's own handler took some");
}

// The kinds with no signal sent.
int none_sent(enum verdict_kind kind)
{
	return kind == verdict_never_caught || kind == verdict_ended_first;
}

// Whether the command had a handler of its own to install before the first
// send: not with -n, which waits for none, nor with -c, whose handler is in
// place before main; a command that ended first then ended before the
// first signal, whatever the child had seen of it.
int awaits_own_handler(const struct run_request *r)
{
	return r->expect_handler && r->library == nullptr;
}

const char *untested_phrase(enum verdict_kind kind)
{
	switch (kind) {
	case verdict_tested:
	case verdict_never_caught:
	case verdict_ended_first:
		break;
	case verdict_blocked:
		return "so it was hardly tested";
	case verdict_discarded:
		return "so it was not tested: the signals were discarded";
	case verdict_uncaught:
		return "so it was hardly tested: it did not catch the signal";
	case verdict_not_handled:
		return "so it was not tested: the handler took none";
	case verdict_not_met:
		return "so it was not tested";
	}
	return nullptr;
}

// The line ends, even when it was cut; its length.
int end_line(struct message_text *t, char *line)
{
	message_format(t, "\n");
	if (t->length > 0 && line[t->length - 1] != '\n')
		line[t->length - 1] = '\n';
	return static_cast<int>(t->length);
}

// STOP with -a: the processes stopped, and the parents in the tree that
// each stop and continue told.
void add_stopped_tree(struct message_text *t, const struct verdict *v)
{
	if (v->all)
		message_format(
		    t,
		    "; %u of %u processes stopped, one at a time; %llu stops and continues "
		    "sent SIGCHLD to a parent in the tree",
		    v->reached, v->processes, static_cast<unsigned long long>(v->stop.parent_told));
}

constexpr int64_t stop_bound_ms = stop_bound_usecs / usecs_per_msec;

unsigned long long count_of(uint64_t n)
{
	return static_cast<unsigned long long>(n);
}

// STOP -v: the whole summary of the cycles.
void add_stop_summary(struct message_text *t, const struct run_request *r, const struct verdict *v,
		      enum verdict_kind kind)
{
	const struct stop_counts &s = v->stop;
	message_format(t, "brivet-run: stopped and continued ");
	add_name(t, r, v);
	message_format(t, " %llu time%s", count_of(v->sent), v->sent == 1 ? "" : "s");
	add_ran_in(t, v);
	if (v->sent > 0)
		message_format(
		    t,
		    "; a stop took hold in %lld us at the median; a thread was in a call "
		    "(state S) at %llu%% of the stops",
		    static_cast<long long>(s.median_usecs),
		    count_of(s.sleeping * percent / v->sent));
	if (s.overran > 0)
		message_format(t,
			       "; %llu did not take hold within %lld ms and were continued anyway",
			       count_of(s.overran), static_cast<long long>(stop_bound_ms));
	if (s.left_alone > 0)
		message_format(t, "; found stopped by another %llu time%s, and left so",
			       count_of(s.left_alone), s.left_alone == 1 ? "" : "s");
	add_stopped_tree(t, v);
	add_failures(t, v);
	if (none_sent(kind))
		message_format(t, "; so it was not tested");
}

// STOP, no cycle completed: why, as far as the counts say.
void add_no_stop(struct message_text *t, const struct run_request *r, const struct verdict *v)
{
	const struct stop_counts &s = v->stop;
	message_format(t, "brivet-run: no stop completed: ");
	add_name(t, r, v);
	message_format(t, " ran ");
	add_seconds(t, v->ran_usecs);
	if (s.overran > 0)
		message_format(t, "; %llu stops did not take hold within %lld ms",
			       count_of(s.overran), static_cast<long long>(stop_bound_ms));
	else if (s.left_alone > 0)
		message_format(t, "; found stopped by another %llu time%s", count_of(s.left_alone),
			       s.left_alone == 1 ? "" : "s");
	else if (v->failed == 0)
		message_format(t, ", ending before the first");
	add_failures(t, v);
}

// After a shutdown from outside, signalling stopped while the command
// went on.
void add_shutdown(struct message_text *t, const struct verdict *v)
{
	if (v->stopped_by == 0)
		return;
	char name[signal_name_size];
	signal_name(v->stopped_by, name, sizeof name);
	message_format(t, "; stopped signalling %lld s after %s from outside",
		       static_cast<long long>(shutdown_grace_secs), name);
}

// STOP: sent counts the cycles completed, each stop seen whole and then
// continued.
int stop_line(const struct run_request *r, const struct verdict *v, enum verdict_kind kind,
	      struct message_text *t, char *line)
{
	const struct stop_counts &s = v->stop;
	if (r->verbose) {
		add_stop_summary(t, r, v, kind);
		add_shutdown(t, v);
	} else if (none_sent(kind)) {
		add_no_stop(t, r, v);
	} else if (s.overran > 0) {
		message_format(t, "brivet-run: %llu of %llu stops of ", count_of(s.overran),
			       count_of(s.overran + v->sent));
		add_name(t, r, v);
		message_format(
		    t,
		    " did not take hold within %lld ms (a thread in an uninterruptible call) and "
		    "were continued anyway",
		    static_cast<long long>(stop_bound_ms));
		add_failures(t, v);
	} else if (v->failed > 0) {
		message_format(t, "brivet-run: %llu sends to ", count_of(v->failed));
		add_name(t, r, v);
		message_format(t, " failed (the first: %s)", error_name(v->first_error));
	} else {
		return 0;
	}
	return end_line(t, line);
}

// Signals sent that hardly reached a handler: blocked or still pending at
// most checks; with -a, so in every process.
void add_blocked(struct message_text *t, const struct run_request *r, const struct verdict *v,
		 const char *signal)
{
	if (v->all) {
		message_format(t, "brivet-run: no process of ");
		add_name(t, r, v);
		message_format(
		    t,
		    " was really signalled: each had %s blocked or still pending at most checks; "
		    "%llu sent",
		    signal, static_cast<unsigned long long>(v->sent));
	} else {
		message_format(t, "brivet-run: ");
		add_name(t, r, v);
		message_format(
		    t, " had %s blocked or still pending at %llu%% of %llu checks; %llu sent",
		    signal, static_cast<unsigned long long>(v->blocked * percent / v->checks),
		    static_cast<unsigned long long>(v->checks),
		    static_cast<unsigned long long>(v->sent));
	}
	add_failures(t, v);
}

// -a: the processes not followed, and why the first of them was not.
void add_beyond(struct message_text *t, const struct verdict *v)
{
	message_format(t, "; %u more not followed (", v->beyond);
	switch (v->beyond_why) {
	case tree_beyond_descriptors:
		message_format(t,
			       "no file descriptor left for their pidfds: the limit of open files, "
			       "ulimit -n, is too low");
		break;
	case tree_beyond_unreadable:
		message_format(t, "/proc could not be read: %s", error_name(v->beyond_error));
		break;
	default:
		message_format(t, "the table holds %zu", targets_max);
		break;
	}
	message_format(t, ")");
}

// -a: how many processes were reached; without it, the ones it started.
void add_tree(struct message_text *t, const struct verdict *v)
{
	if (v->all) {
		message_format(t, "; %u of %u processes signalled", v->reached, v->processes);
		if (v->beyond > 0)
			add_beyond(t, v);
		if (v->threads_left_out > 0)
			message_format(
			    t,
			    "; %u thread%s that took it left out of the turns (at most %zu a "
			    "process, each with a pidfd)",
			    v->threads_left_out, v->threads_left_out == 1 ? "" : "s",
			    threads_turns_max);
		if (v->unrotated)
			message_format(
			    t, "; threads not signalled in turn: this kernel has no thread "
			       "pidfds (Linux 6.9), so each process got them process-directed");
	} else if (v->others > 0) {
		message_format(t,
			       "; it started %u other process%s, not signalled (-a reaches them)",
			       v->others, v->others == 1 ? "" : "es");
	}
}

void add_sent(struct message_text *t, int stop, unsigned long long sent)
{
	if (stop)
		message_format(t, "stopped and continued %llu time%s", sent, sent == 1 ? "" : "s");
	else
		message_format(t, "sent %llu", sent);
}

void add_report(struct message_text *t, const struct run_request *r, const struct process_report *p)
{
	char name[escaped_size];
	escape_name(p->name, name, sizeof name);
	// STOP: sent counts the cycles, as in the summary.
	const int stop = r->signal == SIGSTOP;
	const auto sent = static_cast<unsigned long long>(p->sent);
	if (p->why == process_merged) {
		message_format(t, "brivet-run:   %u more that ended: ", p->count);
		add_sent(t, stop, sent);
		message_format(t, "\n");
		return;
	}
	message_format(t, "brivet-run:   %d '%s'%s: ", p->pid, name,
		       p->root ? " (the command)" : "");
	switch (p->why) {
	case process_caught_none:
		message_format(t, "not signalled: it never caught the signal");
		break;
	case process_ended_first:
		message_format(t, stop ? "not stopped: it ended before the first stop"
				       : "not signalled: it ended before the first signal");
		break;
	default:
		add_sent(t, stop, sent);
		if (p->lived_usecs > 0)
			message_format(
			    t, " (%llu/s)",
			    static_cast<unsigned long long>(p->sent * usecs_per_sec /
							    static_cast<uint64_t>(p->lived_usecs)));
		// None known: sent process-directed, the kernel chose the thread.
		if (p->threads > 1 && p->threads_reached == 0)
			message_format(t, ", %u threads, the kernel choosing which took them",
				       p->threads);
		else if (p->threads > 1)
			message_format(t, ", %u of %u threads took them", p->threads_reached,
				       p->threads);
		if (p->threads_left_out > 0)
			message_format(t, ", %u more that take it left out of the turns",
				       p->threads_left_out);
		if (p->why == process_blocked)
			message_format(
			    t, "; blocked or pending at %llu%% of %llu checks",
			    static_cast<unsigned long long>(p->blocked * percent / p->checks),
			    static_cast<unsigned long long>(p->checks));
		break;
	}
	if (p->failed > 0)
		message_format(t, "; %llu sends failed",
			       static_cast<unsigned long long>(p->failed));
	message_format(t, "\n");
}

// -a -v beyond twenty lines: one line for the processes of one name.
void add_group(struct message_text *t, int stop, const char *name, uint32_t processes,
	       uint32_t signalled, uint64_t sent)
{
	const auto n = static_cast<unsigned long long>(sent);
	if (stop)
		message_format(
		    t, "brivet-run:   '%s' x %u: %u stopped and continued, %llu time%s in all\n",
		    name, processes, signalled, n, n == 1 ? "" : "s");
	else
		message_format(t, "brivet-run:   '%s' x %u: %u signalled, sent %llu\n", name,
			       processes, signalled, n);
}

// Processes shorter than about an interval say nothing; the command and
// any process signalled always do.
int shown(const struct run_request *r, const struct process_report *p)
{
	return p->root || p->sent > 0 || p->why == process_merged ||
	       p->lived_usecs >= static_cast<int64_t>(r->usecs);
}

// It caught the signal at some point: signalled, or it ended before the
// first send. One shown for never catching it, a shim before the real
// program (a pyenv or rbenv shell, env), comes after those that did.
int caught_it(const struct process_report *p)
{
	return p->why == process_signalled || p->why == process_blocked ||
	       p->why == process_ended_first;
}

// -a -v beyond twenty lines: grouped by name, in the order of the lines.
void add_groups(struct message_text *t, const struct run_request *r,
		const struct process_report *reports, size_t n)
{
	constexpr size_t groups_max = 32;
	struct group {
		const char *name;
		uint32_t processes;
		uint32_t signalled;
		uint64_t sent;
		int caught;
	} groups[groups_max] = {};
	size_t group_count = 0;
	uint32_t other = 0;
	for (size_t i = 0; i < n; i++) {
		const struct process_report *p = &reports[i];
		if (!shown(r, p))
			continue;
		size_t g = 0;
		while (g < group_count && strncmp(groups[g].name, p->name, comm_size) != 0)
			g++;
		if (g == group_count) {
			if (group_count == groups_max) {
				other += p->count;
				continue;
			}
			groups[group_count++].name = p->name;
		}
		groups[g].processes += p->count;
		groups[g].signalled += p->why == process_signalled ? 1 : 0;
		groups[g].sent += p->sent;
		groups[g].caught |= caught_it(p);
	}
	for (const int caught : {1, 0}) {
		for (size_t g = 0; g < group_count; g++) {
			if (groups[g].caught != caught)
				continue;
			char name[escaped_size];
			escape_name(groups[g].name, name, sizeof name);
			add_group(t, r->signal == SIGSTOP, name, groups[g].processes,
				  groups[g].signalled, groups[g].sent);
		}
	}
	if (other > 0)
		message_format(t, "brivet-run:   %u more under other names\n", other);
}

} // namespace

int mostly_blocked(uint64_t blocked, uint64_t checks)
{
	return checks >= checks_min && blocked * 2 > checks;
}

enum verdict_kind verdict_kind_of(const struct verdict *v)
{
	// With none sent, whether signalling began: the handler was seen, or
	// none was waited for.
	const enum verdict_kind none = v->signalling ? verdict_ended_first : verdict_never_caught;
	// -a: tested when at least one process was, by the rules for one.
	if (v->all)
		return v->reached > 0 ? verdict_tested : v->sent == 0 ? none : verdict_blocked;
	// --only: aimed at one site, the run tested it only where a call
	// there was cut short.
	if (v->aimed && v->signalling && v->aimed_cut == 0)
		return verdict_not_met;
	if (v->sent == 0)
		return none;
	if (mostly_blocked(v->blocked, v->checks))
		return verdict_blocked;
	if (v->checks >= checks_min && (v->discarded + v->uncaught) * 2 > v->checks)
		return v->discarded >= v->uncaught ? verdict_discarded : verdict_uncaught;
	// With -c, a handler that took nothing of many sent was not the
	// library's in the program that ran (an exec into a static program,
	// LD_PRELOAD dropped), unless the program's own took them.
	if (v->handled == 0 && v->sent >= checks_min && v->handler != handler_own)
		return verdict_not_handled;
	return verdict_tested;
}

const char *verdict_kind_word(enum verdict_kind kind)
{
	switch (kind) {
	case verdict_tested:
		return "";
	case verdict_never_caught:
	case verdict_ended_first:
		return "no_signal";
	case verdict_blocked:
		return "blocked";
	case verdict_discarded:
		return "discarded";
	case verdict_uncaught:
		return "not_caught";
	case verdict_not_handled:
		return "not_handled";
	case verdict_not_met:
		return "not_met";
	}
	return "";
}

int process_lines(const struct run_request *r, const struct process_report *reports, size_t n,
		  char *lines, size_t size)
{
	constexpr size_t lines_max = 20;
	if (size == 0)
		return 0;
	lines[0] = '\0';
	struct message_text t {};
	message_start(&t, lines, size);
	size_t count = 0;
	for (size_t i = 0; i < n; i++)
		count += static_cast<size_t>(shown(r, &reports[i]));
	// Those that caught the signal first, then the others, each in the
	// order seen, the command first.
	if (count <= lines_max) {
		for (const int caught : {1, 0})
			for (size_t i = 0; i < n; i++)
				if (shown(r, &reports[i]) && caught_it(&reports[i]) == caught)
					add_report(&t, r, &reports[i]);
	} else {
		add_groups(&t, r, reports, n);
	}
	return static_cast<int>(t.length);
}

size_t process_reports_fold(const struct run_request *r, struct process_report *reports, size_t n,
			    size_t max)
{
	if (n <= max || max < 2)
		return std::min(n, max);
	const size_t keep = max - 1;
	size_t shown_count = 0;
	for (size_t i = 0; i < n; i++)
		shown_count +=
		    static_cast<size_t>(reports[i].why != process_merged && shown(r, &reports[i]));
	const size_t others_room = keep - std::min(shown_count, keep);
	struct process_report merged {};
	merged.why = process_merged;
	size_t kept = 0;
	size_t shown_kept = 0;
	size_t others_kept = 0;
	for (size_t i = 0; i < n; i++) {
		const struct process_report p = reports[i];
		const int is_shown = p.why != process_merged && shown(r, &p);
		if (p.why != process_merged &&
		    (is_shown ? shown_kept < keep : others_kept < others_room)) {
			(is_shown ? shown_kept : others_kept)++;
			reports[kept++] = p;
			continue;
		}
		merged.count += p.count;
		merged.sent += p.sent;
		merged.failed += p.failed;
		merged.checks += p.checks;
		merged.blocked += p.blocked;
		merged.lived_usecs += p.lived_usecs;
	}
	reports[kept++] = merged;
	return kept;
}

int verdict_untested(const struct verdict *v)
{
	return verdict_kind_of(v) != verdict_tested;
}

// --only: the calls cut short at the site, or that none was.
void add_aimed(struct message_text *t, const struct run_request *r, const struct verdict *v)
{
	char site[escaped_size];
	escape_name(r->only != nullptr ? r->only : "", site, sizeof site);
	if (v->aimed_cut == 0)
		message_format(t, "; never cut short at %s", site);
	else
		message_format(t, "; %llu %s cut short at %s",
			       static_cast<unsigned long long>(v->aimed_cut),
			       v->aimed_cut == 1 ? "call" : "calls", site);
}

// -v's summary, whatever the run tested.
void add_summary(struct message_text *t, const struct run_request *r, const struct verdict *v,
		 enum verdict_kind kind, const char *signal)
{
	message_format(t, "brivet-run: sent %llu %s to ", static_cast<unsigned long long>(v->sent),
		       signal);
	add_name(t, r, v);
	add_ran_in(t, v);
	// The rate the run got, which a slow or busy machine keeps well below
	// the one asked.
	if (v->median_usecs >= 0)
		message_format(t, ", every %lld us (asked %u us)",
			       static_cast<long long>(v->median_usecs), r->usecs);
	if (v->first_usecs >= 0)
		message_format(t, "; the first %lld.%03lld ms after %s",
			       static_cast<long long>(v->first_usecs / usecs_per_msec),
			       static_cast<long long>(v->first_usecs % usecs_per_msec),
			       r->expect_handler ? "the handler was seen" : "the start");
	else if (!v->signalling && !started_late(v))
		message_format(t,
			       awaits_own_handler(r) ? "; it ended before it caught %s"
						     : "; it ended before the first %s",
			       signal);
	// Checks are made while signalling, and only then say anything.
	if (v->signalling)
		add_checks(t, v);
	add_failures(t, v);
	add_preload(t, r, v);
	add_tree(t, v);
	if (v->aimed)
		add_aimed(t, r, v);
	const char *phrase = untested_phrase(kind);
	if (phrase != nullptr)
		message_format(t, "; %s", phrase);
	add_shutdown(t, v);
}

// The line of a run that sent signals which reached no handler: discarded,
// not caught, or, with -c, not taken by the library's handler.
void add_unreached(struct message_text *t, const struct run_request *r, const struct verdict *v,
		   enum verdict_kind kind, const char *signal)
{
	if (kind == verdict_not_handled) {
		message_format(
		    t, "brivet-run: the preload library's handler took none of %llu %s sent to ",
		    static_cast<unsigned long long>(v->sent), signal);
		add_name(t, r, v);
		message_format(t, v->preloaded
				      ? " (it ran a program that the library did not reach)"
				      : " (the library did not load)");
		add_failures(t, v);
		return;
	}
	const int discarded = kind == verdict_discarded;
	message_format(t, "brivet-run: ");
	add_name(t, r, v);
	message_format(t,
		       discarded
			   ? " discarded %s (its action was to ignore it) at %llu%% of %llu checks"
			   : " did not catch %s at %llu%% of %llu checks",
		       signal, share(discarded ? v->discarded : v->uncaught, v->checks),
		       static_cast<unsigned long long>(v->checks));
	message_format(t, "; %llu sent, %s", static_cast<unsigned long long>(v->sent),
		       discarded ? "none reached a handler" : "few reached a handler");
	add_failures(t, v);
}

int verdict_line(const struct run_request *r, const struct verdict *v, char *line, size_t size)
{
	if (size == 0)
		return 0;
	char signal[signal_name_size];
	signal_name(r->signal, signal, sizeof signal);
	struct message_text t {};
	message_start(&t, line, size);
	const enum verdict_kind kind = verdict_kind_of(v);
	if (!r->verbose && none_sent(kind) && started_late(v)) {
		add_late_line(&t, r, v,
			      r->signal == SIGSTOP ? "no stop completed" : "sent no signal");
		add_failures(&t, v);
		return end_line(&t, line);
	}
	if (r->signal == SIGSTOP)
		return stop_line(r, v, kind, &t, line);
	if (r->verbose) {
		add_summary(&t, r, v, kind, signal);
		return end_line(&t, line);
	}
	switch (kind) {
	case verdict_never_caught:
	case verdict_ended_first:
		message_format(&t, "brivet-run: sent no signal: ");
		add_name(&t, r, v);
		message_format(&t, " ran ");
		add_seconds(&t, v->ran_usecs);
		message_format(&t,
			       kind == verdict_ended_first || !awaits_own_handler(r)
				   ? ", ending before the first %s"
				   : " and never caught %s",
			       signal);
		add_failures(&t, v);
		break;
	case verdict_blocked:
		add_blocked(&t, r, v, signal);
		break;
	case verdict_discarded:
	case verdict_uncaught:
	case verdict_not_handled:
		add_unreached(&t, r, v, kind, signal);
		break;
	case verdict_not_met: {
		char site[escaped_size];
		escape_name(r->only != nullptr ? r->only : "", site, sizeof site);
		message_format(&t, "brivet-run: never cut short at %s: ", site);
		add_name(&t, r, v);
		message_format(&t, " ran ");
		add_seconds(&t, v->ran_usecs);
		if (v->sent == 0)
			message_format(
			    &t,
			    " and never slept in a call there; no %s sent, so it was not tested",
			    signal);
		else
			message_format(
			    &t, "; the %llu %s sent there landed elsewhere, so it was not tested",
			    static_cast<unsigned long long>(v->sent), signal);
		add_failures(&t, v);
		break;
	}
	case verdict_tested: {
		if (v->failed == 0)
			return 0;
		const uint64_t tries = v->failed + v->sent;
		message_format(&t, "brivet-run: %llu of %llu sends of %s to ",
			       static_cast<unsigned long long>(v->failed),
			       static_cast<unsigned long long>(tries), signal);
		add_name(&t, r, v);
		message_format(&t, " failed (the first: %s)", error_name(v->first_error));
		break;
	}
	}
	return end_line(&t, line);
}
