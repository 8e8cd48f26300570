// SPDX-License-Identifier: ISC
// --json's fields of a trace: calls, sites, last_cut and the rest
// (brivet-run(1)). Written by brivet-run itself once the command has
// ended, never by the signalling child; with the C library alone, as the
// rest of brivet-run.
#include "json_out.h"
#include "syscalls.h"
#include "trace_record.h"
#include "utf8.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

// Turns a trace_summary into JSON fields as one text, which verdict_json_write appends inside its
// object. trace_json_fields runs the add_ functions in the order of the fields; they share one
// json_out, whose sink copies into the caller's fixed buffer. The text therefore starts with a
// comma and has no outer braces. Calls are written by name, or as "call 999" where syscall_name
// knows none for 999. Lists that have a count of what was left out carry it in a field ending in
// _beyond.
void add_name(struct json_out *t, int32_t nr)
{
	const char *name = syscall_name(nr);
	if (name != nullptr) {
		json_put_string(t, name);
		return;
	}
	json_putf(t, "\"call %" PRId32 "\"", nr);
}

// Writes bare members without braces or a leading comma, so that a caller can give them an object
// of their own, as add_calls does, or set them among other members, as add_sites does.
void add_counts(struct json_out *t, const struct trace_counts *c)
{
	json_putf(t,
		  "\"cut\": %" PRIu64 ", \"eintr\": %" PRIu64 ", \"restarted\": %" PRIu64
		  ", \"unknown\": %" PRIu64,
		  c->cut, c->eintr, c->restarted, c->unknown);
}

void add_stack(struct json_out *t, const struct trace_stack *s)
{
	json_put_text(t, "[");
	for (uint32_t i = 0; i < s->frames; i++) {
		json_put_text(t, i == 0 ? "" : ", ");
		json_put_string(t, s->frame[i]);
	}
	json_put_text(t, "]");
}

// Between the items of an array or object: the first on a line of its
// own, the rest after a comma.
void add_item(struct json_out *t, uint32_t i)
{
	json_put_text(t, i == 0 ? "\n    " : ",\n    ");
}

// Closes what add_item laid out; items must be the number of items written. With none, the bracket
// follows the opening one directly and gives [] or {}.
void add_end(struct json_out *t, uint32_t items, const char *close)
{
	if (items > 0)
		json_put_text(t, "\n  ");
	json_put_text(t, close);
}

void add_calls(struct json_out *t, const struct trace_summary *s)
{
	json_put_text(t, ",\n  \"calls\": {");
	for (uint32_t i = 0; i < s->calls; i++) {
		add_item(t, i);
		add_name(t, s->call[i].nr);
		json_put_text(t, ": {");
		add_counts(t, &s->call[i].counts);
		json_put_text(t, "}");
	}
	add_end(t, s->calls, "}");
	json_putf(t, ",\n  \"calls_beyond\": %" PRIu64, s->calls_beyond);
}

void add_sites(struct json_out *t, const struct trace_summary *s)
{
	json_put_text(t, ",\n  \"sites\": [");
	for (uint32_t i = 0; i < s->sites; i++) {
		const struct trace_site *site = &s->site[i];
		add_item(t, i);
		json_put_text(t, "{\"call\": ");
		add_name(t, site->nr);
		json_put_text(t, ", \"function\": ");
		json_put_string(t, site->function);
		json_put_text(t, ", \"file\": ");
		// A line of 0 or less means the source place is not known: file and line are then both
		// null, and the file's text is not read.
		if (site->line > 0)
			json_put_string(t, site->file);
		else
			json_put_text(t, "null");
		if (site->line > 0)
			json_putf(t, ", \"line\": %" PRId32 ", ", site->line);
		else
			json_put_text(t, ", \"line\": null, ");
		add_counts(t, &site->counts);
		json_put_text(t, ", \"stack\": ");
		add_stack(t, &site->stack);
		json_put_text(t, "}");
	}
	add_end(t, s->sites, "]");
	json_putf(t,
		  ",\n  \"trace\": {\"stops\": %" PRIu64 ", \"cut\": %" PRIu64
		  ", \"passed\": %" PRIu64 ", \"unwound\": %" PRIu64 ", \"sites_beyond\": %" PRIu64
		  "}",
		  s->stops, s->cut, s->passed, s->unwound, s->sites_beyond);
}

const char *seen_word(int32_t seen)
{
	return seen == seen_yes ? "yes" : seen == seen_no ? "no" : "unknown";
}

// The last calls cut short, oldest first.
void add_last(struct json_out *t, const struct trace_summary *s)
{
	// The records sit in a ring, not in time order, so the highest sequence number has to be found
	// first. Numbers start at 1; 0 marks a slot never filled.
	uint64_t newest = 0;
	for (const struct trace_cut &c : s->last)
		newest = c.seq > newest ? c.seq : newest;
	json_put_text(t, ",\n  \"last_cut\": [");
	// The oldest number the ring can still hold. Were trace_last_max 8, a newest of 11 would give
	// 4, so 4 to 11 are looked up; a newest of 5 would give 1.
	const uint64_t first = newest >= trace_last_max ? newest - trace_last_max + 1 : 1;
	uint32_t items = 0;
	for (uint64_t seq = first; newest > 0 && seq <= newest; seq++) {
		const struct trace_cut *c = &s->last[seq % trace_last_max];
		// The slot holds some other record, so this number is passed over. Only written records
		// raise items, which keeps the commas and the closing bracket right.
		if (c->seq != seq)
			continue;
		add_item(t, items++);
		json_put_text(t, "{\"call\": ");
		add_name(t, c->nr);
		json_putf(t, ", \"tid\": %" PRId32 ", \"eintr\": \"%s\", \"site\": ", c->tid,
			  seen_word(c->seen));
		// A negative site stands for none and is written as null.
		if (c->site >= 0)
			json_putf(t, "%" PRId32, c->site);
		else
			json_put_text(t, "null");
		// Both times must be on the same clock: an end at 5000000 and a cut at 4999000 give 1000.
		json_putf(t, ", \"before_end_usecs\": %" PRId64 ", \"stack\": ",
			  s->end_usecs - c->at_usecs);
		add_stack(t, &c->stack);
		json_put_text(t, "}");
	}
	add_end(t, items, "]");
}

// A process's name, which fills its array when it is the longest.
void add_process_name(struct json_out *t, const char (&name)[comm_size])
{
	// One byte longer than the name and zeroed, so a name that fills its whole array still ends in
	// a zero byte for json_put_string.
	char ended[comm_size + 1] = "";
	memcpy(ended, name, sizeof name);
	json_put_string(t, ended);
}

// The calls cut short in each process, and in each thread.
void add_processes(struct json_out *t, const struct trace_summary *s)
{
	json_put_text(t, ",\n  \"cut_by_process\": [");
	for (uint32_t i = 0; i < s->processes; i++) {
		const struct trace_process *p = &s->process[i];
		add_item(t, i);
		json_putf(t, "{\"pid\": %" PRId32 ", \"name\": ", p->pid);
		add_process_name(t, p->name);
		json_put_text(t, ", \"calls\": {");
		for (uint32_t c = 0; c < p->calls; c++) {
			json_put_text(t, c == 0 ? "" : ", ");
			add_name(t, p->call[c].nr);
			json_put_text(t, ": {");
			add_counts(t, &p->call[c].counts);
			json_put_text(t, "}");
		}
		// The first brace closes this process's calls, the second the process itself.
		json_putf(t, "}, \"calls_beyond\": %" PRIu64 "}", p->calls_beyond);
	}
	add_end(t, s->processes, "]");
	json_putf(t, ",\n  \"processes_beyond\": %" PRIu64, s->processes_beyond);
	json_put_text(t, ",\n  \"cut_by_thread\": [");
	for (uint32_t i = 0; i < s->threads; i++) {
		add_item(t, i);
		json_putf(t, "{\"tid\": %" PRId32 ", \"pid\": %" PRId32 ", ", s->thread[i].tid,
			  s->thread[i].pid);
		add_counts(t, &s->thread[i].counts);
		json_put_text(t, "}");
	}
	add_end(t, s->threads, "]");
	json_putf(t, ",\n  \"threads_beyond\": %" PRIu64, s->threads_beyond);
}

// -a: the processes that failed.
void add_ends(struct json_out *t, const struct trace_summary *s)
{
	json_put_text(t, ",\n  \"failed_processes\": [");
	for (uint32_t i = 0; i < s->ends; i++) {
		const struct trace_end *e = &s->end[i];
		add_item(t, i);
		json_putf(t, "{\"pid\": %" PRId32 ", \"name\": ", e->pid);
		add_process_name(t, e->name);
		// A status that is not an exit is read as a death by a signal, so the records must hold
		// statuses of ended processes only.
		if (WIFEXITED(e->status))
			json_putf(t, ", \"exit\": %d, \"signal\": null}", WEXITSTATUS(e->status));
		else
			json_putf(t, ", \"exit\": null, \"signal\": %d}", WTERMSIG(e->status));
	}
	add_end(t, s->ends, "]");
}

// --only: where the aimed signals landed.
void add_aim(struct json_out *t, const struct trace_summary *s)
{
	// With nothing aimed at, the field is still there as null, which a reader can tell from an aim
	// whose counts are all 0.
	if (s->aimed == 0) {
		json_put_text(t, ",\n  \"aim\": null");
		return;
	}
	json_putf(t,
		  ",\n  \"aim\": {\"looks\": %" PRIu64 ", \"cut\": %" PRIu64
		  ", \"missed\": %" PRIu64 ", \"withheld\": %" PRIu64 "}",
		  s->aim_looks, s->aim_cut, s->aim_missed, s->aim_withheld);
}

// Where the looks found a thread asleep.
void add_blocked(struct json_out *t, const struct trace_summary *s)
{
	json_put_text(t, ",\n  \"blocked_sites\": [");
	for (uint32_t i = 0; i < s->blocked_sites; i++) {
		const struct trace_blocked *b = &s->blocked[i];
		add_item(t, i);
		json_put_text(t, "{\"call\": ");
		add_name(t, b->nr);
		json_put_text(t, ", \"function\": ");
		json_put_string(t, b->function);
		json_put_text(t, ", \"file\": ");
		if (b->line > 0)
			json_put_string(t, b->file);
		else
			json_put_text(t, "null");
		if (b->line > 0)
			json_putf(t, ", \"line\": %" PRId32, b->line);
		else
			json_put_text(t, ", \"line\": null");
		json_putf(t, ", \"looks\": %" PRIu64 "}", b->looks);
	}
	add_end(t, s->blocked_sites, "]");
	json_putf(t, ",\n  \"blocked_beyond\": %" PRIu64, s->blocked_beyond);
}

// A sink into a fixed buffer, cut at its end, always ended.
// cppcheck-suppress-begin unusedStructMember ; used through the sink's context
struct buffer {
	char *data;
	size_t size;
	// Bytes held so far, without the ending zero; stays below size.
	size_t length;
};

// Copies what fits and drops the rest, yet returns 0, so a full buffer is no error to the
// json_out. With size 10 and length 7 the room is 2, as one byte is kept for the ending zero. size
// must not be 0, or the subtraction would wrap.
int buffer_write(void *context, const char *bytes, size_t n)
{
	auto *to = static_cast<struct buffer *>(context);
	const size_t room = to->size - 1 - to->length;
	const size_t taken = n < room ? n : room;
	memcpy(to->data + to->length, bytes, taken);
	to->length += taken;
	to->data[to->length] = '\0';
	return 0;
}
// cppcheck-suppress-end unusedStructMember

} // namespace

void trace_json_fields(const struct trace_summary *s, char *text, size_t size)
{
	// No room even for the ending zero: text is left untouched, and buffer_write is never reached
	// with a size of 0.
	if (size == 0)
		return;
	struct buffer b = {text, size, 0};
	text[0] = '\0';
	const struct json_sink sink = {buffer_write, &b};
	struct json_out t {};
	t.sink = &sink;
	add_calls(&t, s);
	add_sites(&t, s);
	add_last(&t, s);
	add_processes(&t, s);
	add_ends(&t, s);
	add_aim(&t, s);
	add_blocked(&t, s);
	(void)json_finish(&t);
}
