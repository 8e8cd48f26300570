// SPDX-License-Identifier: ISC
// --json's fields of a trace: calls, sites, last_cut and the rest
// (brivet-run(1)). Written by brivet-run itself once the command has
// ended, never by the signalling child; with the C library alone, as the
// rest of brivet-run.
#include "syscalls.h"
#include "trace.h"
#include "utf8.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

// Turns a finished trace summary into a run of JSON members in a buffer of fixed size.
// trace_json_fields sets up one json_text, and the section writers append to it in turn; strings
// go through add_quoted, numbers through addf, and both end in add, which keeps the bounds. Each
// section opens with a comma, so the text must follow an earlier member of an object already open,
// and the closing brace is left to the caller. The summary is only read.
constexpr unsigned char control_end = 0x20;
constexpr unsigned char delete_char = 0x7f;
// Must hold the longest single addf. That is the "trace" object: 76 bytes of fixed text and five
// 64-bit counts of at most 20 digits each, 176 in all. Strings of unknown length go to add_quoted
// instead.
constexpr size_t piece_size = 256;

// Text appended to a fixed buffer, cut at its end, always ended.
struct json_text {
	char *data;
	size_t size;
	// Bytes written, without the terminator: at most size - 1.
	size_t length;
};

void add(struct json_text *t, const char *bytes, size_t n)
{
	// Needs size of at least 1 and length of at most size - 1, or the subtraction wraps. With size
	// 8 and length 5 room is 2: of four bytes two are copied, and the terminator lands in data[7].
	// Once the buffer is full, later calls add nothing.
	const size_t room = t->size - 1 - t->length;
	const size_t taken = n < room ? n : room;
	memcpy(t->data + t->length, bytes, taken);
	t->length += taken;
	t->data[t->length] = '\0';
}

void add(struct json_text *t, const char *piece)
{
	add(t, piece, strlen(piece));
}

// A C variadic, for vsnprintf's checked formats.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void addf(struct json_text *t, const char *format, ...)
{
	char piece[piece_size];
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(piece, sizeof piece, format, args);
	va_end(args);
	// vsnprintf returns the length the whole text would have had, so a result of 300 means that
	// 255 bytes are in piece. An error, being negative, adds nothing.
	if (n > 0)
		add(t, piece,
		    static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n)
							  : sizeof piece - 1);
}

// A JSON string: bytes that are not UTF-8 as U+FFFD, as the verdict's
// other strings.
void add_quoted(struct json_text *t, const char *string)
{
	add(t, "\"");
	const auto *p = reinterpret_cast<const unsigned char *>(string);
	const unsigned char *end = p + strlen(string);
	while (p < end) {
		uint32_t code = 0;
		// A length of 0 is taken as a byte that is not UTF-8. Only that byte is skipped, so
		// decoding picks up again at the next one.
		const size_t n = utf8_decode(p, static_cast<size_t>(end - p), &code);
		if (n == 0) {
			add(t, "\xef\xbf\xbd"); // U+FFFD
			p++;
		} else if (*p == '"' || *p == '\\') {
			add(t, "\\");
			add(t, reinterpret_cast<const char *>(p++), 1);
		} else if (*p < control_end || *p == delete_char) {
			addf(t, "\\u%04x", *p++);
		} else {
			add(t, reinterpret_cast<const char *>(p), n);
			p += n;
		}
	}
	add(t, "\"");
}

void add_name(struct json_text *t, int32_t nr)
{
	const char *name = syscall_name(nr);
	if (name != nullptr) {
		add_quoted(t, name);
		return;
	}
	// Quoted like a real name, since add_calls and add_processes use the result as an object key,
	// which JSON requires to be a string.
	addf(t, "\"call %" PRId32 "\"", nr);
}

void add_counts(struct json_text *t, const struct trace_counts *c)
{
	addf(t,
	     "\"cut\": %" PRIu64 ", \"eintr\": %" PRIu64 ", \"restarted\": %" PRIu64
	     ", \"unknown\": %" PRIu64,
	     c->cut, c->eintr, c->restarted, c->unknown);
}

void add_stack(struct json_text *t, const struct trace_stack *s)
{
	add(t, "[");
	for (uint32_t i = 0; i < s->frames; i++) {
		add(t, i == 0 ? "" : ", ");
		add_quoted(t, s->frame[i]);
	}
	add(t, "]");
}

// Between the items of an array or object: the first on a line of its
// own, the rest after a comma.
void add_item(struct json_text *t, uint32_t i)
{
	add(t, i == 0 ? "\n    " : ",\n    ");
}

void add_end(struct json_text *t, uint32_t items, const char *close)
{
	// An empty list closes on the line it opened, as [] or {}.
	if (items > 0)
		add(t, "\n  ");
	add(t, close);
}

void add_calls(struct json_text *t, const struct trace_summary *s)
{
	add(t, ",\n  \"calls\": {");
	for (uint32_t i = 0; i < s->calls; i++) {
		add_item(t, i);
		add_name(t, s->call[i].nr);
		add(t, ": {");
		add_counts(t, &s->call[i].counts);
		add(t, "}");
	}
	add_end(t, s->calls, "}");
	addf(t, ",\n  \"calls_beyond\": %" PRIu64, s->calls_beyond);
}

void add_sites(struct json_text *t, const struct trace_summary *s)
{
	add(t, ",\n  \"sites\": [");
	for (uint32_t i = 0; i < s->sites; i++) {
		const struct trace_site *site = &s->site[i];
		add_item(t, i);
		add(t, "{\"call\": ");
		add_name(t, site->nr);
		add(t, ", \"function\": ");
		add_quoted(t, site->function);
		add(t, ", \"file\": ");
		// The line number decides for both fields: without one, file and line are both null,
		// whatever file holds.
		if (site->line > 0)
			add_quoted(t, site->file);
		else
			add(t, "null");
		if (site->line > 0)
			addf(t, ", \"line\": %" PRId32 ", ", site->line);
		else
			add(t, ", \"line\": null, ");
		add_counts(t, &site->counts);
		add(t, ", \"stack\": ");
		add_stack(t, &site->stack);
		add(t, "}");
	}
	add_end(t, s->sites, "]");
	addf(t,
	     ",\n  \"trace\": {\"stops\": %" PRIu64 ", \"cut\": %" PRIu64 ", \"passed\": %" PRIu64
	     ", \"unwound\": %" PRIu64 ", \"sites_beyond\": %" PRIu64 "}",
	     s->stops, s->cut, s->passed, s->unwound, s->sites_beyond);
}

const char *seen_word(int32_t seen)
{
	// Any value but the two named ones reads as "unknown".
	return seen == seen_yes ? "yes" : seen == seen_no ? "no" : "unknown";
}

// The last calls cut short, oldest first.
void add_last(struct json_text *t, const struct trace_summary *s)
{
	uint64_t newest = 0;
	for (const struct trace_cut &c : s->last)
		newest = c.seq > newest ? c.seq : newest;
	add(t, ",\n  \"last_cut\": [");
	// The array is a ring indexed by seq modulo its size. Were trace_last_max 4 and newest 10,
	// first would be 7, and the slots read 3, 0, 1, 2: oldest first.
	const uint64_t first = newest >= trace_last_max ? newest - trace_last_max + 1 : 1;
	uint32_t items = 0;
	for (uint64_t seq = first; newest > 0 && seq <= newest; seq++) {
		const struct trace_cut *c = &s->last[seq % trace_last_max];
		// The slot holds some other cut or none, so this number is passed over. items counts only
		// what is written, which keeps the commas right.
		if (c->seq != seq)
			continue;
		add_item(t, items++);
		add(t, "{\"call\": ");
		add_name(t, c->nr);
		addf(t, ", \"tid\": %" PRId32 ", \"eintr\": \"%s\", \"site\": ", c->tid,
		     seen_word(c->seen));
		if (c->site >= 0)
			addf(t, "%" PRId32, c->site);
		else
			add(t, "null");
		// Time from the cut to the end: a cut at 4998500 with the end at 5000000 gives 1500.
		addf(t, ", \"before_end_usecs\": %" PRId64 ", \"stack\": ",
		     s->end_usecs - c->at_usecs);
		add_stack(t, &c->stack);
		add(t, "}");
	}
	add_end(t, items, "]");
}

// A process's name, which fills its array when it is the longest.
void add_process_name(struct json_text *t, const char (&name)[comm_size])
{
	// One byte longer than the name and zeroed, so the strlen in add_quoted finds an end even when
	// all comm_size bytes are used.
	char ended[comm_size + 1] = "";
	memcpy(ended, name, sizeof name);
	add_quoted(t, ended);
}

// The calls cut short in each process, and in each thread.
void add_processes(struct json_text *t, const struct trace_summary *s)
{
	add(t, ",\n  \"cut_by_process\": [");
	for (uint32_t i = 0; i < s->processes; i++) {
		const struct trace_process *p = &s->process[i];
		add_item(t, i);
		addf(t, "{\"pid\": %" PRId32 ", \"name\": ", p->pid);
		add_process_name(t, p->name);
		add(t, ", \"calls\": {");
		for (uint32_t c = 0; c < p->calls; c++) {
			// These inner calls stay on their process's line, so add_item is not used here.
			add(t, c == 0 ? "" : ", ");
			add_name(t, p->call[c].nr);
			add(t, ": {");
			add_counts(t, &p->call[c].counts);
			add(t, "}");
		}
		addf(t, "}, \"calls_beyond\": %" PRIu64 "}", p->calls_beyond);
	}
	add_end(t, s->processes, "]");
	addf(t, ",\n  \"processes_beyond\": %" PRIu64, s->processes_beyond);
	add(t, ",\n  \"cut_by_thread\": [");
	for (uint32_t i = 0; i < s->threads; i++) {
		add_item(t, i);
		addf(t, "{\"tid\": %" PRId32 ", \"pid\": %" PRId32 ", ", s->thread[i].tid,
		     s->thread[i].pid);
		add_counts(t, &s->thread[i].counts);
		add(t, "}");
	}
	add_end(t, s->threads, "]");
	addf(t, ",\n  \"threads_beyond\": %" PRIu64, s->threads_beyond);
}

// -a: the processes that failed.
void add_ends(struct json_text *t, const struct trace_summary *s)
{
	add(t, ",\n  \"failed_processes\": [");
	for (uint32_t i = 0; i < s->ends; i++) {
		const struct trace_end *e = &s->end[i];
		add_item(t, i);
		addf(t, "{\"pid\": %" PRId32 ", \"name\": ", e->pid);
		add_process_name(t, e->name);
		// status is in the form wait gives: 768 is exit 3, and 9 is signal 9. Whatever is not an
		// exit is read as a death by signal.
		if (WIFEXITED(e->status))
			addf(t, ", \"exit\": %d, \"signal\": null}", WEXITSTATUS(e->status));
		else
			addf(t, ", \"exit\": null, \"signal\": %d}", WTERMSIG(e->status));
	}
	add_end(t, s->ends, "]");
}

// --only: where the aimed signals landed.
void add_aim(struct json_text *t, const struct trace_summary *s)
{
	// null tells a run with no aim from one whose counts are all 0.
	if (s->aimed == 0) {
		add(t, ",\n  \"aim\": null");
		return;
	}
	addf(t,
	     ",\n  \"aim\": {\"looks\": %" PRIu64 ", \"cut\": %" PRIu64 ", \"missed\": %" PRIu64
	     ", \"withheld\": %" PRIu64 "}",
	     s->aim_looks, s->aim_cut, s->aim_missed, s->aim_withheld);
}

// Where the looks found a thread asleep.
void add_blocked(struct json_text *t, const struct trace_summary *s)
{
	add(t, ",\n  \"blocked_sites\": [");
	for (uint32_t i = 0; i < s->blocked_sites; i++) {
		const struct trace_blocked *b = &s->blocked[i];
		add_item(t, i);
		add(t, "{\"call\": ");
		add_name(t, b->nr);
		add(t, ", \"function\": ");
		add_quoted(t, b->function);
		add(t, ", \"file\": ");
		if (b->line > 0)
			add_quoted(t, b->file);
		else
			add(t, "null");
		if (b->line > 0)
			addf(t, ", \"line\": %" PRId32, b->line);
		else
			add(t, ", \"line\": null");
		addf(t, ", \"looks\": %" PRIu64 "}", b->looks);
	}
	add_end(t, s->blocked_sites, "]");
	addf(t, ",\n  \"blocked_beyond\": %" PRIu64, s->blocked_beyond);
}

} // namespace

void trace_json_fields(const struct trace_summary *s, char *text, size_t size)
{
	// With no room even for a terminator, text is left untouched; add relies on this check.
	if (size == 0)
		return;
	struct json_text t = {text, size, 0};
	text[0] = '\0';
	add_calls(&t, s);
	add_sites(&t, s);
	add_last(&t, s);
	add_processes(&t, s);
	add_ends(&t, s);
	add_aim(&t, s);
	add_blocked(&t, s);
}
