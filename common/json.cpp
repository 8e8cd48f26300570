// SPDX-License-Identifier: ISC
// brivet-run --json: the verdict as a JSON object, written with the C
// library alone. Strings keep their bytes recoverable by brivet-hunt's
// rule: a string that is not valid UTF-8 has each byte that is not part of
// it replaced by U+FFFD, and a field KEY_base64 beside it holds its bytes.
#include "runner.h"
#include "utf8.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes the account of one run to a file descriptor, a group of fields at a time. verdict_json
// opens the object with its version, and the functions it then calls add their members through
// put_key, which puts a comma before each. They share one struct out, which gathers the bytes,
// writes them when it is full and keeps the first error, so that only verdict_json has to report
// it, at the end. Where have is 0, the figures of the verdict become null or false, but v is still
// read and must point to a struct.
constexpr size_t buffer_size = 4096;
// One putf call writes at most piece_size - 1 bytes, so text of unbounded length goes through
// put_text or put_string.
constexpr size_t piece_size = 128;

constexpr unsigned char control_end = 0x20;
constexpr unsigned char delete_char = 0x7f;

constexpr uint64_t usecs_per_sec = 1000000;

// Output gathered in a buffer and written in pieces; the first error
// stops it.
struct out {
	// The caller's descriptor, which is not closed here.
	int fd;
	// 0, or the errno of the first write that failed. Nothing clears it, so no write follows a
	// failure.
	int error;
	size_t length;
	char buffer[buffer_size];
};

void flush(struct out *o)
{
	size_t at = 0;
	// After a short write the rest is tried again. A write of 0 bytes is taken as EIO, since
	// repeating it might never end.
	while (o->error == 0 && at < o->length) {
		const ssize_t n = write(o->fd, o->buffer + at, o->length - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			o->error = n < 0 ? errno : EIO;
		else
			at += static_cast<size_t>(n);
	}
	// Emptied after an error too, because put counts on room after a flush; later output is then
	// gathered and dropped.
	o->length = 0;
}

void put(struct out *o, const char *bytes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		// The buffer is flushed only when another byte needs the room, so the last bytes wait for
		// the flush in verdict_json.
		if (o->length == sizeof o->buffer)
			flush(o);
		o->buffer[o->length++] = bytes[i];
	}
}

void put_text(struct out *o, const char *text)
{
	put(o, text, strlen(text));
}

// A C variadic, for vsnprintf's checked formats.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void putf(struct out *o, const char *format, ...)
{
	char piece[piece_size];
	va_list args;
	va_start(args, format);
	// vsnprintf returns the length the whole text would have had, which may exceed the piece, so
	// only the bytes it stored are put, without the '\0'.
	const int n = vsnprintf(piece, sizeof piece, format, args);
	va_end(args);
	if (n > 0)
		put(o, piece,
		    static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n)
							  : sizeof piece - 1);
}

bool is_utf8(const char *text)
{
	return utf8_valid(text, strlen(text)) != 0;
}

void put_base64(struct out *o, const char *text)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	const size_t n = strlen(text);
	put(o, "\"", 1);
	// Each turn offers all the bytes left, of which base64_quad takes three and pads the last
	// group: "ab" gives "YWI=".
	for (size_t i = 0; i < n; i += 3) {
		char quad[4];
		base64_quad(p + i, n - i, quad);
		put(o, quad, sizeof quad);
	}
	put(o, "\"", 1);
}

void put_string(struct out *o, const char *text)
{
	put(o, "\"", 1);
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	const unsigned char *end = p + strlen(text);
	while (p < end) {
		// n is 1 for ASCII, so the tests of *p below see whole characters. Where no valid sequence
		// starts, one byte is replaced and the walk resumes at the next, so two bad bytes give two
		// U+FFFD.
		uint32_t code = 0;
		const size_t n = utf8_decode(p, static_cast<size_t>(end - p), &code);
		if (n == 0) {
			put_text(o, "\xef\xbf\xbd"); // U+FFFD
			p++;
		} else if (*p == '"' || *p == '\\') {
			put(o, "\\", 1);
			put(o, reinterpret_cast<const char *>(p), 1);
			p++;
		} else if (*p < control_end || *p == delete_char) {
			putf(o, "\\u%04x", *p);
			p++;
		} else {
			put(o, reinterpret_cast<const char *>(p), n);
			p += n;
		}
	}
	put(o, "\"", 1);
}

// The comma comes first, so a member must already stand before this one in the object, as version
// does. key is written unescaped and must fit in one piece with its punctuation.
void put_key(struct out *o, const char *key)
{
	putf(o, ",\n  \"%s\": ", key);
}

// The caller works out value even when have is 0; it is then ignored.
void put_count(struct out *o, const char *key, int have, uint64_t value)
{
	put_key(o, key);
	if (have)
		putf(o, "%llu", static_cast<unsigned long long>(value));
	else
		put_text(o, "null");
}

// A signed figure where a negative value means unknown.
void put_known(struct out *o, const char *key, int have, int64_t value)
{
	// The cast turns a negative value into a huge one, but the condition is false then and null is
	// written.
	put_count(o, key, have && value >= 0, static_cast<uint64_t>(value));
}

void put_bool(struct out *o, const char *key, int value)
{
	put_key(o, key);
	put_text(o, value ? "true" : "false");
}

void put_signal(struct out *o, const char *key, int signal)
{
	char name[signal_name_size];
	signal_name(signal, name, sizeof name);
	put_key(o, key);
	put_string(o, name);
}

void put_status(struct out *o, int status)
{
	put_key(o, "status");
	// status is in waitpid's form. Whatever did not exit is taken as ended by a signal, so the
	// status of a stopped process must not come here.
	if (WIFEXITED(status)) {
		putf(o,
		     "{\"exit\": %d, \"signal\": null, \"signal_number\": null, "
		     "\"core_dumped\": false}",
		     WEXITSTATUS(status));
		return;
	}
	char name[signal_name_size];
	signal_name(WTERMSIG(status), name, sizeof name);
	putf(o, "{\"exit\": null, \"signal\": \"%s\", \"signal_number\": %d, \"core_dumped\": %s}",
	     name, WTERMSIG(status), WCOREDUMP(status) ? "true" : "false");
}

// The words carry their own quotes, so that put_text can write them and a bare null alike.
const char *handler_word(const struct verdict *v)
{
	switch (v->handler) {
	case handler_preloaded:
		return "\"brivet\"";
	case handler_own:
		return "\"own\"";
	default:
		return "null";
	}
}

void put_command(struct out *o, const struct run_request *r, const struct verdict *v, int have)
{
	put_key(o, "command");
	put_text(o, "[");
	// A single argument that is not UTF-8 brings the base64 of all of them, so an index means the
	// same argument in both arrays.
	int exact = 1;
	for (char *const *arg = r->command; *arg != nullptr; arg++) {
		if (arg != r->command)
			put_text(o, ", ");
		put_string(o, *arg);
		exact = exact && is_utf8(*arg);
	}
	put_text(o, "]");
	if (!exact) {
		put_key(o, "command_base64");
		put_text(o, "[");
		for (char *const *arg = r->command; *arg != nullptr; arg++) {
			if (arg != r->command)
				put_text(o, ", ");
			put_base64(o, *arg);
		}
		put_text(o, "]");
	}
	put_key(o, "program");
	if (!have) {
		put_text(o, "null");
		return;
	}
	// One byte more than comm_size, and zeroed, so that the copy ends in '\0' even where the name
	// fills all comm_size bytes.
	char name[comm_size + 1] = "";
	memcpy(name, v->name, sizeof v->name);
	put_string(o, name);
	if (!is_utf8(name)) {
		put_key(o, "program_base64");
		put_base64(o, name);
	}
}

void put_sends(struct out *o, const struct run_request *r, const struct verdict *v, int have)
{
	// The signal and the interval come from the request, so they are written without a verdict
	// too.
	put_signal(o, "signal", r->signal);
	put_count(o, "signal_number", 1, static_cast<uint64_t>(r->signal));
	put_count(o, "interval_usecs", 1, r->usecs);
	put_known(o, "median_spacing_usecs", have, have ? v->median_usecs : -1);
	put_known(o, "ran_usecs", have, have ? v->ran_usecs : -1);
	put_count(o, "sent", have, v->sent);
	put_count(o, "failed", have, v->failed);
	put_key(o, "first_error");
	// first_error counts only once a send has failed. An errno the C library has no name for
	// leaves this field null, while first_errno still gives the number.
	const char *error_name = have && v->failed > 0 ? strerrorname_np(v->first_error) : nullptr;
	if (error_name != nullptr)
		put_string(o, error_name);
	else
		put_text(o, "null");
	put_count(o, "first_errno", have && v->failed > 0, static_cast<uint64_t>(v->first_error));
	put_bool(o, "handler_seen", have && v->signalling);
	put_known(o, "first_delay_usecs", have, have ? v->first_usecs : -1);
}

void put_checks(struct out *o, const struct run_request *r, const struct verdict *v, int have)
{
	const int checked = have && v->checked;
	// The shares divide by checks, so they are null where none was made, while the counts are
	// still written.
	const int judged = checked && v->checks > 0;
	put_bool(o, "checked", checked);
	put_count(o, "checks", checked, v->checks);
	put_count(o, "blocked", checked, v->blocked);
	put_count(o, "uninterruptible", checked, v->uninterruptible);
	put_count(o, "discarded", checked, v->discarded);
	// With -n the checks do not ask whether the signal was caught.
	put_count(o, "not_caught", checked && r->expect_handler, v->uncaught);
	put_count(o, "caught", checked && r->expect_handler,
		  v->checks - v->uncaught - v->discarded);
	put_count(o, "blocked_in_call", checked, v->sleeping);
	put_key(o, "caught_share");
	// Discarded checks do not count as caught but stay in the divisor: of 200 checks, 10 uncaught
	// and 40 discarded leave 150, a share of 0.750.
	if (judged && r->expect_handler)
		putf(o, "%.3f",
		     static_cast<double>(v->checks - v->uncaught - v->discarded) /
			 static_cast<double>(v->checks));
	else
		put_text(o, "null");
	put_key(o, "blocked_in_call_share");
	if (judged)
		putf(o, "%.3f", static_cast<double>(v->sleeping) / static_cast<double>(v->checks));
	else
		put_text(o, "null");
}

void put_preload(struct out *o, const struct run_request *r, const struct verdict *v, int have)
{
	const int with_c = r->library != nullptr;
	put_key(o, "preloaded");
	// Three answers: null where the request names no library, true where the verdict says it was
	// preloaded, and false otherwise, a missing verdict included.
	put_text(o, !with_c ? "null" : have && v->preloaded ? "true" : "false");
	put_known(o, "handled", have && with_c, have ? v->handled : -1);
	put_known(o, "interrupted", have && with_c, have ? v->interrupted : -1);
	put_key(o, "handler");
	put_text(o, have && with_c ? handler_word(v) : "null");
}

// STOP: sent counts the completed cycles; these say the rest, null for
// any other signal.
void put_stop(struct out *o, const struct run_request *r, const struct verdict *v, int have)
{
	const int stop = have && r->signal == SIGSTOP;
	put_count(o, "stop_overran", stop, v->stop.overran);
	put_count(o, "stop_left_alone", stop, v->stop.left_alone);
	put_count(o, "stop_in_call", stop, v->stop.sleeping);
	put_known(o, "stop_median_usecs", stop, v->stop.median_usecs);
	// -a alone: the others in the tree are no one's parent here.
	put_count(o, "stop_parent_told", stop && v->all, v->stop.parent_told);
}

void put_outcome(struct out *o, const struct verdict *v, int have, int status)
{
	// Without a verdict, verdict_tested only fills the variable: the tests of have below make
	// tested false and the reason no_account.
	const enum verdict_kind kind = have ? verdict_kind_of(v) : verdict_tested;
	put_bool(o, "tested", have && kind == verdict_tested);
	put_key(o, "untested_reason");
	if (!have)
		put_string(o, "no_account");
	else if (kind != verdict_tested)
		put_string(o, verdict_kind_word(kind));
	else
		put_text(o, "null");
	put_status(o, status);
}

const char *process_reason(int32_t why)
{
	// process_signalled falls to null, since reached is true for it and needs no reason. A new
	// value of why needs a word here, or its process shows as not reached with a null reason.
	switch (why) {
	case process_caught_none:
		return "\"never_caught\"";
	case process_blocked:
		return "\"blocked\"";
	case process_ended_first:
		return "\"ended_first\"";
	case process_merged:
		return "\"merged\"";
	default:
		return "null";
	}
}

// One process of the tree, as -v gives it, on a line of its own; a merged
// record stands for processes that ended, and has no id nor name.
void put_process(struct out *o, const struct process_report *p)
{
	const int merged = p->why == process_merged;
	put_text(o, "\n    {\"pid\": ");
	if (merged)
		put_text(o, "null, \"name\": null");
	else
		putf(o, "%d, \"name\": ", p->pid);
	char name[comm_size + 1] = "";
	memcpy(name, p->name, sizeof p->name);
	if (!merged) {
		put_string(o, name);
		if (!is_utf8(name)) {
			put_text(o, ", \"name_base64\": ");
			put_base64(o, name);
		}
	}
	putf(o, ", \"command\": %s, \"count\": %u", p->root ? "true" : "false", p->count);
	putf(o, ", \"sent\": %llu, \"failed\": %llu", static_cast<unsigned long long>(p->sent),
	     static_cast<unsigned long long>(p->failed));
	putf(o,
	     ", \"lived_usecs\": %lld, \"per_second\": ", static_cast<long long>(p->lived_usecs));
	// Whole sends per second, the fraction dropped: 500 sent in 250000 usecs give 500 * 1000000 /
	// 250000 = 2000. A life of 0 would divide by zero, and a merged record has no single life to
	// measure, so both give null.
	if (p->lived_usecs > 0 && !merged)
		putf(o, "%llu",
		     static_cast<unsigned long long>(p->sent * usecs_per_sec /
						     static_cast<uint64_t>(p->lived_usecs)));
	else
		put_text(o, "null");
	putf(o, ", \"checks\": %llu, \"blocked\": %llu", static_cast<unsigned long long>(p->checks),
	     static_cast<unsigned long long>(p->blocked));
	putf(o, ", \"threads\": %u, \"threads_signalled\": %u", p->threads, p->threads_reached);
	putf(o, ", \"reached\": %s, \"reason\": %s}",
	     p->why == process_signalled ? "true" : "false", process_reason(p->why));
}

// -a: the processes followed, each as -v gives it; without -a, those the
// command started, which were not signalled.
void put_tree(struct out *o, const struct verdict *v, int have,
	      const struct process_report *reports, size_t n)
{
	// This is 0 both without a verdict and without -a; other_processes tells them apart, null in
	// the first case and a count in the second.
	const int all = have && v->all;
	put_count(o, "processes_reached", all, v->reached);
	put_count(o, "processes_not_followed", all, v->beyond);
	put_count(o, "other_processes", have && !v->all, v->others);
	put_key(o, "processes");
	if (!all) {
		put_text(o, "null");
		return;
	}
	put_text(o, "[");
	for (size_t i = 0; i < n; i++) {
		// Commas stand between the elements only, and an empty list closes as "[]" with no line
		// break.
		if (i > 0)
			put_text(o, ",");
		put_process(o, &reports[i]);
	}
	put_text(o, n > 0 ? "\n  ]" : "]");
}

} // namespace

int verdict_json(int fd, const struct run_request *r, const struct verdict *v, int have, int status,
		 const struct process_report *reports, size_t processes, const char *trace_fields)
{
	struct out o {};
	o.fd = fd;
	putf(&o, "{\n  \"version\": %d", json_format_version);
	put_command(&o, r, v, have);
	put_sends(&o, r, v, have);
	put_checks(&o, r, v, have);
	put_preload(&o, r, v, have);
	put_stop(&o, r, v, have);
	put_outcome(&o, v, have, status);
	put_tree(&o, v, have, reports, processes);
	// --trace: its fields come whole, made by trace_json.cpp.
	if (trace_fields != nullptr) {
		// trace_fields is written straight after this member, so it must bring its own leading
		// comma. Where it is null, both are left out altogether.
		put_key(&o, "only");
		if (r->only != nullptr)
			put_string(&o, r->only);
		else
			put_text(&o, "null");
		put_text(&o, trace_fields);
	}
	put_text(&o, "\n}\n");
	flush(&o);
	if (o.error != 0) {
		// Later calls may have changed errno since the write failed, so the saved error is put
		// back. Part of the object may already have been written.
		errno = o.error;
		return -1;
	}
	return 0;
}
