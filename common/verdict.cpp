// SPDX-License-Identifier: ISC
// What a run tested, as a record and as the line that says it.
#include "runner.h"

#include "stop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int64_t usecs_per_msec = 1000;
constexpr uint64_t percent = 100;
constexpr uint64_t usecs_per_sec = 1000000;
// Fewer checks than this say nothing of how often the signal was blocked.
constexpr uint64_t checks_min = 10;

// A line built in pieces; it stays within its buffer.
struct text {
	char *at;
	size_t size;
	size_t length;
};

// One character into the line, while there is room for it and the end.
void put(struct text *t, char c)
{
	if (t->length + 1 < t->size)
		t->at[t->length++] = c;
}

// An unsigned number in decimal, at least width digits, zeros in front.
void put_unsigned(struct text *t, unsigned long long n, int width)
{
	constexpr unsigned decimal = 10;
	char digits[sizeof "18446744073709551615"];
	int count = 0;
	do {
		digits[count++] = static_cast<char>('0' + n % decimal);
		n /= decimal;
	} while (n != 0);
	for (int i = count; i < width; i++)
		put(t, '0');
	while (count > 0)
		put(t, digits[--count]);
}

void put_signed(struct text *t, long long n, int width)
{
	if (n < 0) {
		put(t, '-');
		// In unsigned arithmetic, which holds the least long long too.
		put_unsigned(t, 0ULL - static_cast<unsigned long long>(n), width);
		return;
	}
	put_unsigned(t, static_cast<unsigned long long>(n), width);
}

// One conversion of a format: its zero-padded width, its length (0, l,
// ll, or z) and its letter.
struct form {
	int width;
	int longs;
	bool size;
	char letter;
};

// The conversion that *f starts just after its '%'; *f is left on its
// letter.
struct form read_form(const char **f)
{
	constexpr int decimal = 10;
	struct form c {};
	for (; **f >= '0' && **f <= '9'; (*f)++)
		c.width = c.width * decimal + (**f - '0');
	for (; **f == 'l'; (*f)++)
		c.longs++;
	if (**f == 'z') {
		c.size = true;
		(*f)++;
	}
	c.letter = **f;
	return c;
}

// One argument by its conversion; 0 for a form the lines do not use.
int put_form(struct text *t, const struct form &c, va_list *args)
{
	switch (c.letter) {
	case '%':
		put(t, '%');
		return 1;
	case 's':
		for (const char *s = va_arg(*args, const char *); *s != '\0'; s++)
			put(t, *s);
		return 1;
	case 'd': {
		const long long n = c.longs >= 2   ? va_arg(*args, long long)
				    : c.longs == 1 ? va_arg(*args, long)
						   : va_arg(*args, int);
		put_signed(t, n, c.width);
		return 1;
	}
	case 'u': {
		const unsigned long long n = c.size         ? va_arg(*args, size_t)
					     : c.longs >= 2 ? va_arg(*args, unsigned long long)
					     : c.longs == 1 ? va_arg(*args, unsigned long)
							    : va_arg(*args, unsigned);
		put_unsigned(t, n, c.width);
		return 1;
	}
	default:
		return 0;
	}
}

// printf's forms that the lines use (%s, %d, %u, %lld, %llu, %zu, a zero
// padded width, %%), without the C library's formatter: the signalling
// child writes these lines, where only async-signal-safe calls are made.
// The attribute keeps the compiler checking each call's arguments. A form
// the lines do not use ends the line there.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void add(struct text *t, const char *format, ...)
{
	if (t->size == 0)
		return;
	va_list args;
	va_start(args, format);
	for (const char *f = format; *f != '\0'; f++) {
		if (*f != '%') {
			put(t, *f);
			continue;
		}
		f++;
		if (put_form(t, read_form(&f), &args) == 0)
			break;
	}
	va_end(args);
	t->at[t->length] = '\0';
}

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
void add_seconds(struct text *t, int64_t usecs)
{
	const int64_t msecs = usecs / usecs_per_msec;
	add(t, "%lld.%03lld s", static_cast<long long>(msecs / usecs_per_msec),
	    static_cast<long long>(msecs % usecs_per_msec));
}

void add_name(struct text *t, const struct run_request *r, const struct verdict *v)
{
	char who[shown_size];
	command_shown(r->command[0], v->name, who, sizeof who);
	add(t, "%s", who);
}

void add_checks(struct text *t, const struct verdict *v)
{
	if (!v->checked)
		add(t, "; nothing could be checked");
	else if (v->checks < checks_min)
		add(t, "; too few checks (%llu) to tell how often it was blocked",
		    static_cast<unsigned long long>(v->checks));
	else
		add(t, "; blocked or pending at %llu%% of %llu checks",
		    static_cast<unsigned long long>(v->blocked * percent / v->checks),
		    static_cast<unsigned long long>(v->checks));
	if (!v->checked || v->checks < checks_min)
		return;
	if (v->uninterruptible > 0)
		add(t, ", pending in an uninterruptible call (state D) at %llu%%",
		    share(v->uninterruptible, v->checks));
	if (v->discarded > 0)
		add(t, ", discarded (its action to ignore it) at %llu%%",
		    share(v->discarded, v->checks));
	if (v->uncaught > 0)
		add(t, ", not caught at %llu%%", share(v->uncaught, v->checks));
	// -a's walks do not sample the state of the thread a send goes to.
	if (!v->all)
		add(t, "; blocked in a call at %llu%% of sends (sampled at %llu of them)",
		    share(v->sleeping, v->checks), static_cast<unsigned long long>(v->checks));
}

void add_failures(struct text *t, const struct verdict *v)
{
	if (v->failed > 0)
		add(t, "; %llu sends failed (the first: %s)",
		    static_cast<unsigned long long>(v->failed), error_name(v->first_error));
}

void add_preload(struct text *t, const struct run_request *r, const struct verdict *v)
{
	if (r->library == nullptr)
		return;
	if (!v->preloaded)
		add(t, "; the preload library did not load");
	else if (v->handled < 0)
		add(t, "; handled unknown");
	else
		add(t, "; handled %lld", static_cast<long long>(v->handled));
	if (!v->preloaded)
		return;
	// What the signals did, which is not what the program's code did with
	// it: the C library retries some interrupted calls itself.
	if (v->handled > 0 && v->interrupted >= 0)
		add(t,
		    "; %lld system calls cut short by them (not the program's own EINTR "
		    "paths, which may have run fewer times)",
		    static_cast<long long>(v->interrupted));
	else if (v->handled > 0)
		add(t, "; system calls cut short unknown on this machine");
	if (v->handler == handler_preloaded)
		add(t, "; the handler was brivet's");
	else if (v->handler == handler_own)
		add(t, "; the command's own handler took some");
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
int end_line(struct text *t, char *line)
{
	add(t, "\n");
	if (t->length > 0 && line[t->length - 1] != '\n')
		line[t->length - 1] = '\n';
	return static_cast<int>(t->length);
}

// STOP with -a: the processes stopped, and the parents in the tree that
// each stop and continue told.
void add_stopped_tree(struct text *t, const struct verdict *v)
{
	if (v->all)
		add(t,
		    "; %u of %u processes stopped, one at a time; %llu stops and continues "
		    "sent SIGCHLD to a parent in the tree",
		    v->reached, v->processes, static_cast<unsigned long long>(v->stop.parent_told));
}

// STOP: sent counts the cycles completed, each stop seen whole and then
// continued.
int stop_line(const struct run_request *r, const struct verdict *v, enum verdict_kind kind,
	      struct text *t, char *line)
{
	const struct stop_counts &s = v->stop;
	const auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
	constexpr int64_t bound_ms = stop_bound_usecs / usecs_per_msec;
	if (r->verbose) {
		add(t, "brivet-run: stopped and continued ");
		add_name(t, r, v);
		add(t, " %llu time%s in ", count(v->sent), v->sent == 1 ? "" : "s");
		add_seconds(t, v->ran_usecs);
		if (v->sent > 0)
			add(t,
			    "; a stop took hold in %lld us at the median; a thread was in a call "
			    "(state S) at %llu%% of the stops",
			    static_cast<long long>(s.median_usecs),
			    count(s.sleeping * percent / v->sent));
		if (s.overran > 0)
			add(t, "; %llu did not take hold within %lld ms and were continued anyway",
			    count(s.overran), static_cast<long long>(bound_ms));
		if (s.left_alone > 0)
			add(t, "; found stopped by another %llu time%s, and left so",
			    count(s.left_alone), s.left_alone == 1 ? "" : "s");
		add_stopped_tree(t, v);
		add_failures(t, v);
		if (none_sent(kind))
			add(t, "; so it was not tested");
	} else if (none_sent(kind)) {
		add(t, "brivet-run: no stop completed: ");
		add_name(t, r, v);
		add(t, " ran ");
		add_seconds(t, v->ran_usecs);
		if (s.overran > 0)
			add(t, "; %llu stops did not take hold within %lld ms", count(s.overran),
			    static_cast<long long>(bound_ms));
		else if (s.left_alone > 0)
			add(t, "; found stopped by another %llu time%s", count(s.left_alone),
			    s.left_alone == 1 ? "" : "s");
		else if (v->failed == 0)
			add(t, ", ending before the first");
		add_failures(t, v);
	} else if (s.overran > 0) {
		add(t, "brivet-run: %llu of %llu stops of ", count(s.overran),
		    count(s.overran + v->sent));
		add_name(t, r, v);
		add(t,
		    " did not take hold within %lld ms (a thread in an uninterruptible call) and "
		    "were continued anyway",
		    static_cast<long long>(bound_ms));
		add_failures(t, v);
	} else if (v->failed > 0) {
		add(t, "brivet-run: %llu sends to ", count(v->failed));
		add_name(t, r, v);
		add(t, " failed (the first: %s)", error_name(v->first_error));
	} else {
		return 0;
	}
	return end_line(t, line);
}

// Signals sent that hardly reached a handler: blocked or still pending at
// most checks; with -a, so in every process.
void add_blocked(struct text *t, const struct run_request *r, const struct verdict *v,
		 const char *signal)
{
	if (v->all) {
		add(t, "brivet-run: no process of ");
		add_name(t, r, v);
		add(t,
		    " was really signalled: each had %s blocked or still pending at most checks; "
		    "%llu sent",
		    signal, static_cast<unsigned long long>(v->sent));
	} else {
		add(t, "brivet-run: ");
		add_name(t, r, v);
		add(t, " had %s blocked or still pending at %llu%% of %llu checks; %llu sent",
		    signal, static_cast<unsigned long long>(v->blocked * percent / v->checks),
		    static_cast<unsigned long long>(v->checks),
		    static_cast<unsigned long long>(v->sent));
	}
	add_failures(t, v);
}

// -a: how many processes were reached; without it, the ones it started.
void add_tree(struct text *t, const struct verdict *v)
{
	if (v->all) {
		add(t, "; %u of %u processes signalled", v->reached, v->processes);
		if (v->beyond > 0)
			add(t, "; %u more not followed (the table holds %zu)", v->beyond,
			    targets_max);
	} else if (v->others > 0) {
		add(t, "; it started %u other process%s, not signalled (-a reaches them)",
		    v->others, v->others == 1 ? "" : "es");
	}
}

void add_sent(struct text *t, int stop, unsigned long long sent)
{
	if (stop)
		add(t, "stopped and continued %llu time%s", sent, sent == 1 ? "" : "s");
	else
		add(t, "sent %llu", sent);
}

void add_report(struct text *t, const struct run_request *r, const struct process_report *p)
{
	char name[escaped_size];
	escape_name(p->name, name, sizeof name);
	// STOP: sent counts the cycles, as in the summary.
	const int stop = r->signal == SIGSTOP;
	const auto sent = static_cast<unsigned long long>(p->sent);
	if (p->why == process_merged) {
		add(t, "brivet-run:   %u more that ended: ", p->count);
		add_sent(t, stop, sent);
		add(t, "\n");
		return;
	}
	add(t, "brivet-run:   %d '%s'%s: ", p->pid, name, p->root ? " (the command)" : "");
	switch (p->why) {
	case process_caught_none:
		add(t, "not signalled: it never caught the signal");
		break;
	case process_ended_first:
		add(t, stop ? "not stopped: it ended before the first stop"
			    : "not signalled: it ended before the first signal");
		break;
	default:
		add_sent(t, stop, sent);
		if (p->lived_usecs > 0)
			add(t, " (%llu/s)",
			    static_cast<unsigned long long>(p->sent * usecs_per_sec /
							    static_cast<uint64_t>(p->lived_usecs)));
		if (p->threads > 1)
			add(t, ", %u of %u threads took them", p->threads_reached, p->threads);
		if (p->why == process_blocked)
			add(t, "; blocked or pending at %llu%% of %llu checks",
			    static_cast<unsigned long long>(p->blocked * percent / p->checks),
			    static_cast<unsigned long long>(p->checks));
		break;
	}
	if (p->failed > 0)
		add(t, "; %llu sends failed", static_cast<unsigned long long>(p->failed));
	add(t, "\n");
}

// -a -v beyond twenty lines: one line for the processes of one name.
void add_group(struct text *t, int stop, const char *name, uint32_t processes, uint32_t signalled,
	       uint64_t sent)
{
	const auto n = static_cast<unsigned long long>(sent);
	if (stop)
		add(t, "brivet-run:   '%s' x %u: %u stopped and continued, %llu time%s in all\n",
		    name, processes, signalled, n, n == 1 ? "" : "s");
	else
		add(t, "brivet-run:   '%s' x %u: %u signalled, sent %llu\n", name, processes,
		    signalled, n);
}

// Processes shorter than about an interval say nothing; the command and
// any process signalled always do.
int shown(const struct run_request *r, const struct process_report *p)
{
	return p->root || p->sent > 0 || p->why == process_merged ||
	       p->lived_usecs >= static_cast<int64_t>(r->usecs);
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

size_t process_reports_read(int fd, const struct verdict *v, struct process_report *reports,
			    size_t max, int timeout_ms)
{
	if (!v->all)
		return 0;
	const size_t want = std::min<size_t>(v->processes, max);
	auto *bytes = reinterpret_cast<char *>(reports);
	size_t have = 0;
	struct pollfd p = {fd, POLLIN, 0};
	while (have < want * sizeof reports[0]) {
		const int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			break;
		const ssize_t n = read(fd, bytes + have, want * sizeof reports[0] - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		have += static_cast<size_t>(n);
	}
	return have / sizeof reports[0];
}

int process_lines(const struct run_request *r, const struct process_report *reports, size_t n,
		  char *lines, size_t size)
{
	constexpr size_t lines_max = 20;
	if (size == 0)
		return 0;
	lines[0] = '\0';
	struct text t = {lines, size, 0};
	size_t count = 0;
	for (size_t i = 0; i < n; i++)
		count += static_cast<size_t>(shown(r, &reports[i]));
	if (count <= lines_max) {
		for (size_t i = 0; i < n; i++)
			if (shown(r, &reports[i]))
				add_report(&t, r, &reports[i]);
		return static_cast<int>(t.length);
	}
	// Grouped by name, in the order first seen, the command first.
	constexpr size_t groups_max = 32;
	struct group {
		const char *name;
		uint32_t processes;
		uint32_t signalled;
		uint64_t sent;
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
	}
	for (size_t g = 0; g < group_count; g++) {
		char name[escaped_size];
		escape_name(groups[g].name, name, sizeof name);
		add_group(&t, r->signal == SIGSTOP, name, groups[g].processes, groups[g].signalled,
			  groups[g].sent);
	}
	if (other > 0)
		add(&t, "brivet-run:   %u more under other names\n", other);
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
void add_aimed(struct text *t, const struct run_request *r, const struct verdict *v)
{
	char site[escaped_size];
	escape_name(r->only != nullptr ? r->only : "", site, sizeof site);
	if (v->aimed_cut == 0)
		add(t, "; never cut short at %s", site);
	else
		add(t, "; %llu %s cut short at %s", static_cast<unsigned long long>(v->aimed_cut),
		    v->aimed_cut == 1 ? "call" : "calls", site);
}

// -v's summary, whatever the run tested.
void add_summary(struct text *t, const struct run_request *r, const struct verdict *v,
		 enum verdict_kind kind, const char *signal)
{
	add(t, "brivet-run: sent %llu %s to ", static_cast<unsigned long long>(v->sent), signal);
	add_name(t, r, v);
	add(t, " in ");
	add_seconds(t, v->ran_usecs);
	// The rate the run got, which a slow or busy machine keeps well below
	// the one asked.
	if (v->median_usecs >= 0)
		add(t, ", every %lld us (asked %u us)", static_cast<long long>(v->median_usecs),
		    r->usecs);
	if (v->first_usecs >= 0)
		add(t, "; the first %lld.%03lld ms after %s",
		    static_cast<long long>(v->first_usecs / usecs_per_msec),
		    static_cast<long long>(v->first_usecs % usecs_per_msec),
		    r->expect_handler ? "the handler was seen" : "the start");
	else if (!v->signalling)
		add(t,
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
		add(t, "; %s", phrase);
}

// The line of a run that sent signals which reached no handler: discarded,
// not caught, or, with -c, not taken by the library's handler.
void add_unreached(struct text *t, const struct run_request *r, const struct verdict *v,
		   enum verdict_kind kind, const char *signal)
{
	if (kind == verdict_not_handled) {
		add(t, "brivet-run: the preload library's handler took none of %llu %s sent to ",
		    static_cast<unsigned long long>(v->sent), signal);
		add_name(t, r, v);
		add(t, v->preloaded ? " (it ran a program that the library did not reach)"
				    : " (the library did not load)");
		add_failures(t, v);
		return;
	}
	const int discarded = kind == verdict_discarded;
	add(t, "brivet-run: ");
	add_name(t, r, v);
	add(t,
	    discarded ? " discarded %s (its action was to ignore it) at %llu%% of %llu checks"
		      : " did not catch %s at %llu%% of %llu checks",
	    signal, share(discarded ? v->discarded : v->uncaught, v->checks),
	    static_cast<unsigned long long>(v->checks));
	add(t, "; %llu sent, %s", static_cast<unsigned long long>(v->sent),
	    discarded ? "none reached a handler" : "few reached a handler");
	add_failures(t, v);
}

int verdict_line(const struct run_request *r, const struct verdict *v, char *line, size_t size)
{
	if (size == 0)
		return 0;
	char signal[signal_name_size];
	signal_name(r->signal, signal, sizeof signal);
	struct text t = {line, size, 0};
	const enum verdict_kind kind = verdict_kind_of(v);
	if (r->signal == SIGSTOP)
		return stop_line(r, v, kind, &t, line);
	if (r->verbose) {
		add_summary(&t, r, v, kind, signal);
		return end_line(&t, line);
	}
	switch (kind) {
	case verdict_never_caught:
	case verdict_ended_first:
		add(&t, "brivet-run: sent no signal: ");
		add_name(&t, r, v);
		add(&t, " ran ");
		add_seconds(&t, v->ran_usecs);
		add(&t,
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
		add(&t, "brivet-run: never cut short at %s: ", site);
		add_name(&t, r, v);
		add(&t, " ran ");
		add_seconds(&t, v->ran_usecs);
		if (v->sent == 0)
			add(&t,
			    " and never slept in a call there; no %s sent, so it was not tested",
			    signal);
		else
			add(&t, "; the %llu %s sent there landed elsewhere, so it was not tested",
			    static_cast<unsigned long long>(v->sent), signal);
		add_failures(&t, v);
		break;
	}
	case verdict_tested: {
		if (v->failed == 0)
			return 0;
		const uint64_t tries = v->failed + v->sent;
		add(&t, "brivet-run: %llu of %llu sends of %s to ",
		    static_cast<unsigned long long>(v->failed),
		    static_cast<unsigned long long>(tries), signal);
		add_name(&t, r, v);
		add(&t, " failed (the first: %s)", error_name(v->first_error));
		break;
	}
	}
	return end_line(&t, line);
}

int verdict_read(int fd, struct verdict *v, int timeout_ms)
{
	*v = {};
	auto *bytes = reinterpret_cast<char *>(v);
	size_t have = 0;
	struct pollfd p = {fd, POLLIN, 0};
	while (have < sizeof *v) {
		const int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return -1;
		const ssize_t n = read(fd, bytes + have, sizeof *v - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		have += static_cast<size_t>(n);
	}
	return v->size == sizeof *v ? 0 : -1;
}

int verdict_channel(int fds[2])
{
	// One record a packet; the writer is the child alone.
	return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
}

int private_channel(int fds[2])
{
	// Its hang-up, as a pipe's end of file, when the last holder of the
	// other end closes it or exits.
	return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}
