// SPDX-License-Identifier: ISC
// --trace's lines: the calls cut short by name, the sites, the processes
// and threads, and the last calls cut short before a command's end.
#include "signals.h"
#include "syscalls.h"
#include "text.h"
#include "trace_record.h"
#include "units.h"

#include <cstring>
#include <sys/wait.h>

namespace {

// Puts a trace_summary into lines for a person to read, in a text buffer of the caller's.
// trace_lines starts one message_text and passes it down, so the order of the calls is the order
// of the lines: the counts and processes when verbose, then failed processes, then the last calls
// before the end. The helpers append pieces of a line, and the line's writer adds the newline. A
// call without a name is spelled into the buffer passed in, so the text returned here must be used
// before that buffer serves again.
const char *call_name(int32_t nr, char *buffer, size_t size)
{
	const char *name = syscall_name(nr);
	if (name != nullptr)
		return name;
	struct message_text m {};
	message_start(&m, buffer, size);
	message_add(&m, "call ");
	message_add_number(&m, nr);
	return buffer;
}

// The cut and EINTR counts are given even at 0; the other two appear only when they count
// something, to keep the usual line short.
void add_counts(struct message_text *m, const struct trace_counts *c)
{
	message_add_number(m, static_cast<int64_t>(c->cut));
	message_add(m, " cut short, EINTR seen ");
	message_add_number(m, static_cast<int64_t>(c->eintr));
	if (c->restarted > 0) {
		message_add(m, ", restarted ");
		message_add_number(m, static_cast<int64_t>(c->restarted));
	}
	if (c->unknown > 0) {
		message_add(m, ", unknown ");
		message_add_number(m, static_cast<int64_t>(c->unknown));
	}
}

// An end not seen is no failure here: the status is looked at only once ended is set.
int failed(const struct trace_summary *s)
{
	return s->ended &&
	       (WIFSIGNALED(s->status) || (WIFEXITED(s->status) && WEXITSTATUS(s->status) != 0));
}

// Reads nothing but the status, which add_ends_lines relies on. A status that is not a death by a
// signal is told as an exit.
void add_end(struct message_text *m, const struct trace_summary *s)
{
	if (WIFSIGNALED(s->status)) {
		char name[signal_name_size];
		signal_name(WTERMSIG(s->status), name, sizeof name);
		message_add(m, "was killed by ");
		message_add(m, name);
	} else {
		message_add(m, "exited ");
		message_add_number(m, WEXITSTATUS(s->status));
	}
}

} // namespace

namespace {

// Sized by the longest text call_name can build, the lowest int32_t, with its ending zero.
constexpr size_t call_name_size = sizeof "call -2147483648";

// -v: the counts by call, then the sites, at most ten lines in all.
void add_counts_lines(struct message_text *m, const struct trace_summary *s)
{
	char buffer[call_name_size];
	constexpr uint32_t lines_max = 10;
	// Carried through both loops, so the calls come first and the sites get what is left of the
	// ten.
	uint32_t lines = 0;
	message_add(m, "brivet-run: trace: ");
	message_add_number(m, static_cast<int64_t>(s->stops));
	message_add(m, " signals stopped a thread of the command, ");
	message_add_number(m, static_cast<int64_t>(s->cut));
	message_add(m, " of them cutting a call short; ");
	message_add_number(m, static_cast<int64_t>(s->unwound));
	message_add(m, s->unwound == 1 ? " stack read\n" : " stacks read\n");
	for (uint32_t i = 0; i < s->calls && lines < lines_max; i++, lines++) {
		message_add(m, "brivet-run:   ");
		message_add(m, call_name(s->call[i].nr, buffer, sizeof buffer));
		message_add(m, ": ");
		add_counts(m, &s->call[i].counts);
		message_add(m, "\n");
	}
	for (uint32_t i = 0; i < s->sites && lines < lines_max; i++, lines++) {
		const struct trace_site *site = &s->site[i];
		message_add(m, "brivet-run:   ");
		message_add(m, call_name(site->nr, buffer, sizeof buffer));
		message_add(m, " in ");
		message_add(m, site->function);
		if (site->line > 0) {
			message_add(m, " (");
			message_add(m, site->file);
			message_add(m, ":");
			message_add_number(m, site->line);
			message_add(m, ")");
		}
		message_add(m, ": ");
		add_counts(m, &site->counts);
		message_add(m, "\n");
	}
	// With 7 calls and 6 sites, 7 and 3 lines are written and 3 are left to tell of.
	const uint32_t left = s->calls + s->sites - lines;
	if (left > 0) {
		message_add(m, "brivet-run:   and ");
		message_add_number(m, left);
		message_add(m, " more calls and sites (--json has them all)\n");
	}
}

// More than one process: each one's calls cut short, at most ten lines.
void add_process_lines(struct message_text *m, const struct trace_summary *s)
{
	// With a single process its line would only repeat the counts by call.
	if (s->processes < 2)
		return;
	constexpr uint32_t lines_max = 10;
	char buffer[call_name_size];
	for (uint32_t i = 0; i < s->processes && i < lines_max; i++) {
		const struct trace_process *p = &s->process[i];
		char name[escaped_size];
		escape_name(p->name, name, sizeof name);
		message_add(m, "brivet-run:   ");
		message_add_number(m, p->pid);
		message_add(m, " '");
		message_add(m, name);
		message_add(m, "':");
		for (uint32_t c = 0; c < p->calls; c++) {
			message_add(m, c == 0 ? " " : "; ");
			message_add(m, call_name(p->call[c].nr, buffer, sizeof buffer));
			message_add(m, " ");
			add_counts(m, &p->call[c].counts);
		}
		message_add(m, "\n");
	}
	// With 12 processes, ten have had a line and this one says 2 more.
	if (s->processes > lines_max) {
		message_add(m, "brivet-run:   and ");
		message_add_number(m, s->processes - lines_max);
		message_add(m, " more processes with calls cut short\n");
	}
}

// -a: the processes of the tree that failed, which the lines of the tree
// do not say.
void add_ends_lines(struct message_text *m, const struct trace_summary *s)
{
	for (uint32_t i = 0; i < s->ends; i++) {
		const struct trace_end *e = &s->end[i];
		char name[escaped_size];
		escape_name(e->name, name, sizeof name);
		message_add(m, "brivet-run:   ");
		message_add_number(m, e->pid);
		message_add(m, " '");
		message_add(m, name);
		message_add(m, "' ");
		// A summary with only its status filled in, enough for add_end to word this process's end
		// as it does the command's.
		struct trace_summary one {};
		one.status = e->status;
		add_end(m, &one);
		message_add(m, "\n");
	}
	if (s->ends_beyond > 0) {
		message_add(m, "brivet-run:   and ");
		message_add_number(m, static_cast<int64_t>(s->ends_beyond));
		message_add(m, " more processes that failed\n");
	}
}

void add_cut_line(struct message_text *m, const struct trace_summary *s, const struct trace_cut *c,
		  int last, const char *who)
{
	char buffer[call_name_size];
	message_add(m, last ? "brivet-run: the last call cut short before "
			    : "brivet-run: a call cut short before ");
	message_add(m, who);
	message_add(m, " ");
	add_end(m, s);
	message_add(m, ": ");
	message_add(m, call_name(c->nr, buffer, sizeof buffer));
	message_add(m, c->seen == seen_yes  ? ", EINTR seen"
		       : c->seen == seen_no ? ", restarted"
					    : ", EINTR unknown");
	message_add(m, ", ");
	// Whole milliseconds, rounded down: 1999 microseconds before the end reads as 1 ms.
	message_add_number(m, (s->end_usecs - c->at_usecs) / usecs_per_msec);
	message_add(m, " ms before the end");
	for (uint32_t f = 0; f < c->stack.frames; f++) {
		message_add(m, f == 0 ? ": " : " <- ");
		message_add(m, c->stack.frame[f]);
	}
	if (c->stack.frames == 0)
		message_add(m, " (its stack not read)");
	message_add(m, "\n");
}

// A command that failed: the last calls cut short, oldest first.
void add_last_lines(struct message_text *m, const struct trace_summary *s, const char *who)
{
	uint64_t newest = 0;
	for (const struct trace_cut &c : s->last)
		newest = c.seq > newest ? c.seq : newest;
	// Sequence numbers start at 1, so 0 means that no slot was ever filled. The end is still told,
	// with a line that says no call was cut.
	if (newest == 0) {
		message_add(m, "brivet-run: no call was cut short before ");
		message_add(m, who);
		message_add(m, " ");
		add_end(m, s);
		message_add(m, "\n");
		return;
	}
	// The ring keeps at most trace_last_max records. Were that 8, a newest of 11 would start the
	// walk at 4, and a newest of 3 at 1.
	const uint64_t first = newest >= trace_last_max ? newest - trace_last_max + 1 : 1;
	for (uint64_t seq = first; seq <= newest; seq++) {
		const struct trace_cut *c = &s->last[seq % trace_last_max];
		// A slot that holds another number is skipped. The newest is the one worded as the last
		// call; those before it are each "a call".
		if (c->seq == seq)
			add_cut_line(m, s, c, seq == newest, who);
	}
}

} // namespace

int trace_lines(const struct trace_summary *s, int verbose, int every_end, const char *who,
		char *text, size_t size)
{
	struct message_text m {};
	message_start(&m, text, size);
	if (verbose) {
		add_counts_lines(&m, s);
		add_process_lines(&m, s);
	}
	add_ends_lines(&m, s);
	// A command that ended well gets these lines only when the caller asks for every end; one
	// whose end was not seen gets none, as its status would say nothing.
	if (failed(s) || (every_end && s->ended))
		add_last_lines(&m, s, who);
	return static_cast<int>(m.length);
}
