// SPDX-License-Identifier: ISC
// --json's fields of a trace: calls, sites and last_cut (brivet-run(1)).
// Written by brivet-run itself once the command has ended, never by the
// signalling child.
#include "syscalls.h"
#include "trace.h"
#include "utf8.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>

namespace {

constexpr unsigned char control_end = 0x20;
constexpr unsigned char delete_char = 0x7f;

std::string quoted(const char *text)
{
	std::string out = "\"";
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	const unsigned char *end = p + strlen(text);
	while (p < end) {
		uint32_t code = 0;
		const size_t n = utf8_decode(p, static_cast<size_t>(end - p), &code);
		if (n == 0) {
			out += "\xef\xbf\xbd"; // U+FFFD
			p++;
		} else if (*p == '"' || *p == '\\') {
			out += '\\';
			out += static_cast<char>(*p++);
		} else if (*p < control_end || *p == delete_char) {
			char escape[sizeof "\\u0000"];
			(void)snprintf(escape, sizeof escape, "\\u%04x", *p++);
			out += escape;
		} else {
			out.append(reinterpret_cast<const char *>(p), n);
			p += n;
		}
	}
	return out + "\"";
}

std::string name_of(int32_t nr)
{
	const char *name = syscall_name(nr);
	return name != nullptr ? name : "call " + std::to_string(nr);
}

std::string counts(const struct trace_counts *c)
{
	return "\"cut\": " + std::to_string(c->cut) + ", \"eintr\": " + std::to_string(c->eintr) +
	       ", \"restarted\": " + std::to_string(c->restarted) +
	       ", \"unknown\": " + std::to_string(c->unknown);
}

std::string stack(const struct trace_stack *s)
{
	std::string out = "[";
	for (uint32_t i = 0; i < s->frames; i++)
		out += (i == 0 ? "" : ", ") + quoted(s->frame[i]);
	return out + "]";
}

const char *seen_word(int32_t seen)
{
	return seen == seen_yes ? "yes" : seen == seen_no ? "no" : "unknown";
}

std::string calls_json(const struct trace_summary *s)
{
	std::string out = ",\n  \"calls\": {";
	for (uint32_t i = 0; i < s->calls; i++)
		out += std::string(i == 0 ? "\n" : ",\n") + "    " +
		       quoted(name_of(s->call[i].nr).c_str()) + ": {" + counts(&s->call[i].counts) +
		       "}";
	out += s->calls > 0 ? "\n  }" : "}";
	return out + ",\n  \"calls_beyond\": " + std::to_string(s->calls_beyond);
}

std::string sites_json(const struct trace_summary *s)
{
	std::string out = ",\n  \"sites\": [";
	for (uint32_t i = 0; i < s->sites; i++) {
		const struct trace_site *site = &s->site[i];
		out += std::string(i == 0 ? "\n" : ",\n") +
		       "    {\"call\": " + quoted(name_of(site->nr).c_str()) +
		       ", \"function\": " + quoted(site->function) +
		       ", \"file\": " + (site->line > 0 ? quoted(site->file) : "null") +
		       ", \"line\": " + (site->line > 0 ? std::to_string(site->line) : "null") +
		       ", " + counts(&site->counts) + ", \"stack\": " + stack(&site->stack) + "}";
	}
	out += s->sites > 0 ? "\n  ]" : "]";
	return out + ",\n  \"trace\": {\"stops\": " + std::to_string(s->stops) +
	       ", \"cut\": " + std::to_string(s->cut) +
	       ", \"passed\": " + std::to_string(s->passed) +
	       ", \"unwound\": " + std::to_string(s->unwound) +
	       ", \"sites_beyond\": " + std::to_string(s->sites_beyond) + "}";
}

// The last calls cut short, oldest first.
std::string last_json(const struct trace_summary *s)
{
	uint64_t newest = 0;
	for (const struct trace_cut &c : s->last)
		newest = c.seq > newest ? c.seq : newest;
	std::string out = ",\n  \"last_cut\": [";
	const uint64_t first = newest >= trace_last_max ? newest - trace_last_max + 1 : 1;
	int any = 0;
	for (uint64_t seq = first; newest > 0 && seq <= newest; seq++) {
		const struct trace_cut *c = &s->last[seq % trace_last_max];
		if (c->seq != seq)
			continue;
		out += std::string(any++ ? ",\n" : "\n") +
		       "    {\"call\": " + quoted(name_of(c->nr).c_str()) +
		       ", \"tid\": " + std::to_string(c->tid) + ", \"eintr\": \"" +
		       seen_word(c->seen) +
		       "\", \"site\": " + (c->site >= 0 ? std::to_string(c->site) : "null") +
		       ", \"before_end_usecs\": " + std::to_string(s->end_usecs - c->at_usecs) +
		       ", \"stack\": " + stack(&c->stack) + "}";
	}
	return out + (any ? "\n  ]" : "]");
}

// The calls cut short in each process.
std::string processes_json(const struct trace_summary *s)
{
	std::string out = ",\n  \"cut_by_process\": [";
	for (uint32_t i = 0; i < s->processes; i++) {
		const struct trace_process *p = &s->process[i];
		char name[sizeof p->name + 1] = "";
		(void)snprintf(name, sizeof name, "%s", p->name);
		out += std::string(i == 0 ? "\n" : ",\n") +
		       "    {\"pid\": " + std::to_string(p->pid) + ", \"name\": " + quoted(name) +
		       ", \"calls\": {";
		for (uint32_t c = 0; c < p->calls; c++)
			out += std::string(c == 0 ? "" : ", ") +
			       quoted(name_of(p->call[c].nr).c_str()) + ": {" +
			       counts(&p->call[c].counts) + "}";
		out += "}, \"calls_beyond\": " + std::to_string(p->calls_beyond) + "}";
	}
	out += s->processes > 0 ? "\n  ]" : "]";
	return out + ",\n  \"processes_beyond\": " + std::to_string(s->processes_beyond);
}

// -a: the processes that failed.
std::string ends_json(const struct trace_summary *s)
{
	std::string out = ",\n  \"failed_processes\": [";
	for (uint32_t i = 0; i < s->ends; i++) {
		const struct trace_end *e = &s->end[i];
		char name[sizeof e->name + 1] = "";
		(void)snprintf(name, sizeof name, "%s", e->name);
		out +=
		    std::string(i == 0 ? "\n" : ",\n") + "    {\"pid\": " + std::to_string(e->pid) +
		    ", \"name\": " + quoted(name) + ", \"exit\": " +
		    (WIFEXITED(e->status) ? std::to_string(WEXITSTATUS(e->status)) : "null") +
		    ", \"signal\": " +
		    (WIFSIGNALED(e->status) ? std::to_string(WTERMSIG(e->status)) : "null") + "}";
	}
	return out + (s->ends > 0 ? "\n  ]" : "]");
}

} // namespace

void trace_json_fields(const struct trace_summary *s, char *text, size_t size)
{
	// --only: where the aimed signals landed.
	const std::string aim =
	    s->aimed == 0 ? std::string(",\n  \"aim\": null")
			  : ",\n  \"aim\": {\"looks\": " + std::to_string(s->aim_looks) +
				", \"cut\": " + std::to_string(s->aim_cut) +
				", \"missed\": " + std::to_string(s->aim_missed) +
				", \"withheld\": " + std::to_string(s->aim_withheld) + "}";
	std::string blocked = ",\n  \"blocked_sites\": [";
	for (uint32_t i = 0; i < s->blocked_sites; i++) {
		const struct trace_blocked *b = &s->blocked[i];
		blocked += std::string(i == 0 ? "\n" : ",\n") +
			   "    {\"call\": " + quoted(name_of(b->nr).c_str()) +
			   ", \"function\": " + quoted(b->function) +
			   ", \"file\": " + (b->line > 0 ? quoted(b->file) : "null") +
			   ", \"line\": " + (b->line > 0 ? std::to_string(b->line) : "null") +
			   ", \"looks\": " + std::to_string(b->looks) + "}";
	}
	blocked += s->blocked_sites > 0 ? "\n  ]" : "]";
	blocked += ",\n  \"blocked_beyond\": " + std::to_string(s->blocked_beyond);
	const std::string out = calls_json(s) + sites_json(s) + last_json(s) + processes_json(s) +
				ends_json(s) + aim + blocked;
	(void)snprintf(text, size, "%s", out.c_str());
}
