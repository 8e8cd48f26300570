// SPDX-License-Identifier: ISC
// What a run tested, as a record and as the line that says it.
#include "runner.h"

#include "stop.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Turns the counts a run gathered into a reason why it tested little, and into one line of text
// for the user. verdict_why picks the reason by a fixed order of tests, and verdict_line uses it,
// with the verbose flag, to choose a wording; SIGSTOP runs take a path of their own. The wording
// is built by appending pieces to one bounded buffer, and a length of 0 means there is nothing to
// say. verdict_channel and verdict_read carry the record between processes as raw bytes, so writer
// and reader must share one layout.
constexpr int64_t usecs_per_msec = 1000;
constexpr uint64_t percent = 100;

// A line built in pieces; it stays within its buffer.
struct text {
	char *at;
	size_t size;
	// Characters so far, without the closing NUL; add keeps it below size, so at + length is where
	// the next piece goes.
	size_t length;
};

// A C variadic, for vsnprintf's checked formats.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void add(struct text *t, const char *format, ...)
{
	if (t->length >= t->size)
		return;
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(t->at + t->length, t->size - t->length, format, args);
	va_end(args);
	// vsnprintf returns the length the piece wanted, not what fitted. With size 10 and length 6, a
	// piece of 8 characters leaves 3 written and length 14, which the clamp below brings to 9, the
	// NUL's place.
	if (n > 0)
		t->length += static_cast<size_t>(n);
	if (t->length >= t->size)
		t->length = t->size - 1;
}

// Judges only from checks_min checks on, and then asks for a strict majority: 50 blocked of 100 is
// not enough, 51 is.
int mostly_blocked(const struct verdict *v)
{
	return v->checks >= checks_min && v->blocked * 2 > v->checks;
}

// A whole percentage, rounded down: 2 of 3 gives 66. A whole of 0 gives 0 instead of a division by
// zero.
unsigned long long share(uint64_t part, uint64_t whole)
{
	return whole == 0 ? 0 : static_cast<unsigned long long>(part * percent / whole);
}

// Seconds with three decimals, from whole numbers.
void add_seconds(struct text *t, int64_t usecs)
{
	// 1234567 microseconds become 1234 milliseconds and print as 1.234 s; what is below a
	// millisecond is dropped.
	const int64_t msecs = usecs / usecs_per_msec;
	add(t, "%lld.%03lld s", static_cast<long long>(msecs / usecs_per_msec),
	    static_cast<long long>(msecs % usecs_per_msec));
}

void add_name(struct text *t, const struct run_request *r, const struct verdict *v)
{
	char who[shown_size];
	command_shown(r->command[0], v->name, who, sizeof who);
	// The name goes through %s, since a percent sign in it would otherwise be read as a format.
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
	// The shares below obey the same limit as the blocked share above: a few samples would make
	// them misleading.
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
	add(t, "; blocked in a call at %llu%% of sends (sampled at %llu of them)",
	    share(v->sleeping, v->checks), static_cast<unsigned long long>(v->checks));
}

void add_failures(struct text *t, const struct verdict *v)
{
	if (v->failed > 0)
		add(t, "; %llu sends failed (the first: %s)",
		    static_cast<unsigned long long>(v->failed), strerror(v->first_error));
}

void add_preload(struct text *t, const struct run_request *r, const struct verdict *v)
{
	// Without a library the handled and interrupted counts have no source, so nothing is said of
	// them.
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

// nullptr means no phrase to add: the run counts as tested, or it sent no signal, which the
// summary's own count already shows.
const char *untested_phrase(enum untested_reason why)
{
	switch (why) {
	case untested_none:
	case untested_no_signal:
		break;
	case untested_blocked:
		return "so it was hardly tested";
	case untested_discarded:
		return "so it was not tested: the signals were discarded";
	case untested_uncaught:
		return "so it was hardly tested: it did not catch the signal";
	case untested_not_handled:
		return "so it was not tested: the handler took none";
	}
	return nullptr;
}

// The line ends, even when it was cut; its length.
int end_line(struct text *t, char *line)
{
	add(t, "\n");
	// In a full buffer the newline did not fit, so it replaces the last character kept.
	if (t->length > 0 && line[t->length - 1] != '\n')
		line[t->length - 1] = '\n';
	return static_cast<int>(t->length);
}

// STOP: sent counts the cycles completed, each stop seen whole and then
// continued.
int stop_line(const struct run_request *r, const struct verdict *v, struct text *t, char *line)
{
	const struct stop_counts &s = v->stop;
	const auto count = [](uint64_t n) { return static_cast<unsigned long long>(n); };
	constexpr int64_t bound_ms = stop_bound_usecs / usecs_per_msec;
	// A verbose run always gets a line. Otherwise the first branch that applies wins: no completed
	// cycle, then overruns, then failed sends; with none of these the result is 0 and line stays
	// unwritten.
	if (r->verbose) {
		add(t, "brivet-run: stopped and continued ");
		add_name(t, r, v);
		add(t, " %llu time%s in ", count(v->sent), v->sent == 1 ? "" : "s");
		add_seconds(t, v->ran_usecs);
		// The share of sleeping stops divides by sent, so it needs at least one completed cycle.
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
		add_failures(t, v);
		if (v->sent == 0)
			add(t, "; so it was not tested");
	} else if (v->sent == 0) {
		add(t, "brivet-run: no stop completed: ");
		add_name(t, r, v);
		add(t, " ran ");
		add_seconds(t, v->ran_usecs);
		// One cause is named, overruns first. An early end is claimed only when no stop overran,
		// none was found already in place and no send failed.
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
		// Overrun stops are not counted in sent, so the total is the sum: 3 overrun and 7
		// completed read as 3 of 10.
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
		add(t, " failed (the first: %s)", strerror(v->first_error));
	} else {
		return 0;
	}
	return end_line(t, line);
}

} // namespace

// The order decides when several reasons hold: no signal sent comes first, as the other counts say
// little then, and a blocked majority goes before what the signal's action did.
enum untested_reason verdict_why(const struct verdict *v)
{
	if (v->sent == 0)
		return untested_no_signal;
	if (mostly_blocked(v))
		return untested_blocked;
	// The two are added for the majority test, then the larger names the reason, a tie going to
	// discarded. Of 100 checks, 30 discarded and 25 uncaught give 110 > 100, so
	// untested_discarded, though neither has a majority alone.
	if (v->checks >= checks_min && (v->discarded + v->uncaught) * 2 > v->checks)
		return v->discarded >= v->uncaught ? untested_discarded : untested_uncaught;
	// With -c, a handler that took nothing of many sent was not the
	// library's in the program that ran (an exec into a static program,
	// LD_PRELOAD dropped), unless the program's own took them.
	if (v->handled == 0 && v->sent >= checks_min && v->handler != handler_own)
		return untested_not_handled;
	return untested_none;
}

// One fixed word without spaces for each reason, empty when the run counts as tested.
const char *untested_word(enum untested_reason why)
{
	switch (why) {
	case untested_none:
		return "";
	case untested_no_signal:
		return "no_signal";
	case untested_blocked:
		return "blocked";
	case untested_discarded:
		return "discarded";
	case untested_uncaught:
		return "not_caught";
	case untested_not_handled:
		return "not_handled";
	}
	return "";
}

int verdict_untested(const struct verdict *v)
{
	return verdict_why(v) != untested_none;
}

// -v's summary, whatever the run tested.
void add_summary(struct text *t, const struct run_request *r, const struct verdict *v,
		 const char *signal)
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
	// 2345 prints as 2.345 ms. A negative value means there is no such time; the line then says
	// the command ended too early, if it was not seen to catch the signal.
	if (v->first_usecs >= 0)
		add(t, "; the first %lld.%03lld ms after %s",
		    static_cast<long long>(v->first_usecs / usecs_per_msec),
		    static_cast<long long>(v->first_usecs % usecs_per_msec),
		    r->wait ? "the handler was seen" : "the start");
	else if (!v->caught)
		add(t, "; it ended before it caught %s", signal);
	// Checks are made while signalling, and only then say anything.
	if (v->caught)
		add_checks(t, v);
	add_failures(t, v);
	add_preload(t, r, v);
	const char *phrase = untested_phrase(verdict_why(v));
	if (phrase != nullptr)
		add(t, "; %s", phrase);
}

// The line of a run that sent signals which reached no handler: discarded,
// not caught, or, with -c, not taken by the library's handler.
void add_unreached(struct text *t, const struct run_request *r, const struct verdict *v,
		   const char *signal)
{
	// verdict_line calls this only for discarded, uncaught or not handled, so once the last is
	// dealt with, one flag tells the other two apart.
	const enum untested_reason why = verdict_why(v);
	if (why == untested_not_handled) {
		add(t, "brivet-run: the preload library's handler took none of %llu %s sent to ",
		    static_cast<unsigned long long>(v->sent), signal);
		add_name(t, r, v);
		add(t, v->preloaded ? " (it ran a program that the library did not reach)"
				    : " (the library did not load)");
		add_failures(t, v);
		return;
	}
	const int discarded = why == untested_discarded;
	add(t, "brivet-run: ");
	add_name(t, r, v);
	// Both formats take the same arguments in the same order. The percentage is that of the named
	// reason alone, so it can be under half although the two together passed the majority test.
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
	// SIGSTOP cannot be caught, blocked or ignored, so the tests on handlers and blocking do not
	// apply to it.
	if (r->signal == SIGSTOP)
		return stop_line(r, v, &t, line);
	const enum untested_reason why = verdict_why(v);
	// Without verbose the first matching branch speaks. Those after the sent == 0 test rely on
	// sent being above 0, and failed sends get a line of their own only when nothing earlier
	// applies; the earlier branches append them.
	if (r->verbose) {
		add_summary(&t, r, v, signal);
	} else if (v->sent == 0) {
		add(&t, "brivet-run: sent no signal: ");
		add_name(&t, r, v);
		add(&t, " ran ");
		add_seconds(&t, v->ran_usecs);
		add(&t, v->caught ? ", ending before the first %s" : " and never caught %s",
		    signal);
		add_failures(&t, v);
	} else if (mostly_blocked(v)) {
		add(&t, "brivet-run: ");
		add_name(&t, r, v);
		add(&t, " had %s blocked or still pending at %llu%% of %llu checks; %llu sent",
		    signal, static_cast<unsigned long long>(v->blocked * percent / v->checks),
		    static_cast<unsigned long long>(v->checks),
		    static_cast<unsigned long long>(v->sent));
		add_failures(&t, v);
	} else if (why == untested_discarded || why == untested_uncaught ||
		   why == untested_not_handled) {
		add_unreached(&t, r, v, signal);
	} else if (v->failed > 0) {
		// sent leaves out the failures, so 3 failed and 97 sent read as 3 of 100.
		const uint64_t tries = v->failed + v->sent;
		add(&t, "brivet-run: %llu of %llu sends of %s to ",
		    static_cast<unsigned long long>(v->failed),
		    static_cast<unsigned long long>(tries), signal);
		add_name(&t, r, v);
		add(&t, " failed (the first: %s)", strerror(v->first_error));
	} else {
		return 0;
	}
	return end_line(&t, line);
}

// 0 once a whole record has arrived; -1 on a timeout, an error, an early end of file or a wrong
// size, when v may hold part of a record and must not be used. timeout_ms bounds each wait, so it
// starts anew after an interruption or a short read.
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
		// A read of 0 is the end of file: the writer closed before a whole record came.
		if (n <= 0)
			return -1;
		have += static_cast<size_t>(n);
	}
	// The record carries its own size, so one whose writer had a struct of another size is
	// refused.
	return v->size == sizeof *v ? 0 : -1;
}

// 0 with two connected ends in fds, or -1 with errno. Close-on-exec matters: a writing end kept
// open across the command's exec would hold back the end of file by which verdict_read learns that
// the writer is gone.
int verdict_channel(int fds[2])
{
	// One record a packet; the writer is the child alone.
	return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
}
