// SPDX-License-Identifier: ISC
// The verdict as a JSON object, the one writer of it: brivet-run --json
// writes it to its file, and brivet-hunt embeds the same object in each
// run of its own JSON. Written with the C library alone, as the rest of
// the shared core, once the command has ended (never on the signalling
// path). Each field is one put_ call below, in the order written. Strings
// keep their bytes recoverable by brivet-hunt's rule: a string that is not
// valid UTF-8 has each byte that is not part of it replaced by U+FFFD, and
// a field KEY_base64 beside it holds its bytes.
#include "json.h"
#include "json_out.h"
#include "proc.h"
#include "request.h"
#include "signals.h"
#include "units.h"
#include "utf8.h"
#include "verdict.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int fd_write(void *context, const char *bytes, size_t n)
{
	const int fd = *static_cast<const int *>(context);
	size_t at = 0;
	while (at < n) {
		const ssize_t written = write(fd, bytes + at, n - at);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return written < 0 ? errno : EIO;
		at += static_cast<size_t>(written);
	}
	return 0;
}

bool is_utf8(const char *text)
{
	return utf8_valid(text, strlen(text)) != 0;
}

void put_base64(struct json_out *o, const char *text)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	const size_t n = strlen(text);
	json_put(o, "\"", 1);
	for (size_t i = 0; i < n; i += 3) {
		char quad[4];
		base64_quad(p + i, n - i, quad);
		json_put(o, quad, sizeof quad);
	}
	json_put(o, "\"", 1);
}

void put_key(struct json_out *o, const char *key)
{
	json_putf(o, ",\n  \"%s\": ", key);
}

void put_count(struct json_out *o, const char *key, int have, uint64_t value)
{
	put_key(o, key);
	if (have)
		json_putf(o, "%llu", static_cast<unsigned long long>(value));
	else
		json_put_text(o, "null");
}

// A signed figure where a negative value means unknown.
void put_known(struct json_out *o, const char *key, int have, int64_t value)
{
	put_count(o, key, have && value >= 0, static_cast<uint64_t>(value));
}

void put_bool(struct json_out *o, const char *key, int value)
{
	put_key(o, key);
	json_put_text(o, value ? "true" : "false");
}

void put_signal(struct json_out *o, const char *key, int signal)
{
	char name[signal_name_size];
	signal_name(signal, name, sizeof name);
	put_key(o, key);
	json_put_string(o, name);
}

// The object alone, or null for an end not seen (neither an exit nor a
// death by a signal).
void put_status_value(struct json_out *o, int status)
{
	if (WIFEXITED(status)) {
		json_putf(o,
			  "{\"exit\": %d, \"signal\": null, \"signal_number\": null, "
			  "\"core_dumped\": false}",
			  WEXITSTATUS(status));
		return;
	}
	if (!WIFSIGNALED(status)) {
		json_put_text(o, "null");
		return;
	}
	char name[signal_name_size];
	signal_name(WTERMSIG(status), name, sizeof name);
	json_putf(
	    o, "{\"exit\": null, \"signal\": \"%s\", \"signal_number\": %d, \"core_dumped\": %s}",
	    name, WTERMSIG(status), WCOREDUMP(status) ? "true" : "false");
}

void put_status(struct json_out *o, int status)
{
	put_key(o, "status");
	put_status_value(o, status);
}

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

void put_command(struct json_out *o, const struct run_request *r, const struct verdict *v, int have)
{
	put_key(o, "command");
	json_put_text(o, "[");
	int exact = 1;
	for (char *const *arg = r->command; *arg != nullptr; arg++) {
		if (arg != r->command)
			json_put_text(o, ", ");
		json_put_string(o, *arg);
		exact = exact && is_utf8(*arg);
	}
	json_put_text(o, "]");
	if (!exact) {
		put_key(o, "command_base64");
		json_put_text(o, "[");
		for (char *const *arg = r->command; *arg != nullptr; arg++) {
			if (arg != r->command)
				json_put_text(o, ", ");
			put_base64(o, *arg);
		}
		json_put_text(o, "]");
	}
	put_key(o, "program");
	if (!have) {
		json_put_text(o, "null");
		return;
	}
	char name[comm_size + 1] = "";
	memcpy(name, v->name, sizeof v->name);
	json_put_string(o, name);
	if (!is_utf8(name)) {
		put_key(o, "program_base64");
		put_base64(o, name);
	}
}

void put_sends(struct json_out *o, const struct run_request *r, const struct verdict *v, int have)
{
	put_signal(o, "signal", r->signal);
	put_count(o, "signal_number", 1, static_cast<uint64_t>(r->signal));
	put_count(o, "interval_usecs", 1, r->usecs);
	put_known(o, "median_spacing_usecs", have, have ? v->median_usecs : -1);
	put_known(o, "ran_usecs", have, have ? v->ran_usecs : -1);
	put_count(o, "sent", have, v->sent);
	put_count(o, "failed", have, v->failed);
	put_key(o, "first_error");
	const char *error_name = have && v->failed > 0 ? strerrorname_np(v->first_error) : nullptr;
	if (error_name != nullptr)
		json_put_string(o, error_name);
	else
		json_put_text(o, "null");
	put_count(o, "first_errno", have && v->failed > 0, static_cast<uint64_t>(v->first_error));
	// Null where no handler was waited for: -n, and STOP, which needs none.
	put_key(o, "handler_seen");
	if (have && r->expect_handler && r->signal != SIGSTOP)
		json_put_text(o, v->signalling ? "true" : "false");
	else
		json_put_text(o, "null");
	put_known(o, "first_delay_usecs", have, have ? v->first_usecs : -1);
	// A shutdown from outside, after which the signals went on a second.
	put_key(o, "signalling_stopped_by");
	if (have && v->stopped_by != 0) {
		char name[signal_name_size];
		signal_name(v->stopped_by, name, sizeof name);
		json_put_string(o, name);
	} else {
		json_put_text(o, "null");
	}
}

void put_checks(struct json_out *o, const struct run_request *r, const struct verdict *v, int have)
{
	const int checked = have && v->checked;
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
	if (judged && r->expect_handler)
		json_putf(o, "%.3f",
			  static_cast<double>(v->checks - v->uncaught - v->discarded) /
			      static_cast<double>(v->checks));
	else
		json_put_text(o, "null");
	put_key(o, "blocked_in_call_share");
	if (judged)
		json_putf(o, "%.3f",
			  static_cast<double>(v->sleeping) / static_cast<double>(v->checks));
	else
		json_put_text(o, "null");
}

void put_preload(struct json_out *o, const struct run_request *r, const struct verdict *v, int have)
{
	const int with_c = r->library != nullptr;
	put_key(o, "preloaded");
	json_put_text(o, !with_c ? "null" : have && v->preloaded ? "true" : "false");
	put_known(o, "handled", have && with_c, have ? v->handled : -1);
	put_known(o, "interrupted", have && with_c, have ? v->interrupted : -1);
	put_key(o, "handler");
	json_put_text(o, have && with_c ? handler_word(v) : "null");
}

// STOP: sent counts the completed cycles; these say the rest, null for
// any other signal.
void put_stop(struct json_out *o, const struct run_request *r, const struct verdict *v, int have)
{
	const int stop = have && r->signal == SIGSTOP;
	put_count(o, "stop_overran", stop, v->stop.overran);
	put_count(o, "stop_left_alone", stop, v->stop.left_alone);
	put_count(o, "stop_in_call", stop, v->stop.sleeping);
	put_known(o, "stop_median_usecs", stop, v->stop.median_usecs);
	// -a alone: the others in the tree are no one's parent here.
	put_count(o, "stop_parent_told", stop && v->all, v->stop.parent_told);
}

void put_outcome(struct json_out *o, const struct verdict *v, int have, int status)
{
	const enum verdict_kind kind = have ? verdict_kind_of(v) : verdict_tested;
	put_bool(o, "tested", have && kind == verdict_tested);
	put_key(o, "untested_reason");
	if (!have)
		json_put_string(o, "no_account");
	else if (kind != verdict_tested)
		json_put_string(o, verdict_kind_word(kind));
	else
		json_put_text(o, "null");
	put_status(o, status);
}

const char *process_reason(int32_t why)
{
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
void put_process(struct json_out *o, const struct process_report *p)
{
	const int merged = p->why == process_merged;
	json_put_text(o, "\n    {\"pid\": ");
	if (merged)
		json_put_text(o, "null, \"name\": null");
	else
		json_putf(o, "%d, \"name\": ", p->pid);
	char name[comm_size + 1] = "";
	memcpy(name, p->name, sizeof p->name);
	if (!merged) {
		json_put_string(o, name);
		if (!is_utf8(name)) {
			json_put_text(o, ", \"name_base64\": ");
			put_base64(o, name);
		}
	}
	json_putf(o, ", \"is_command\": %s, \"count\": %u", p->root ? "true" : "false", p->count);
	json_putf(o, ", \"sent\": %llu, \"failed\": %llu", static_cast<unsigned long long>(p->sent),
		  static_cast<unsigned long long>(p->failed));
	json_putf(
	    o, ", \"lived_usecs\": %lld, \"per_second\": ", static_cast<long long>(p->lived_usecs));
	if (p->lived_usecs > 0 && !merged)
		json_putf(o, "%llu",
			  static_cast<unsigned long long>(p->sent * usecs_per_sec /
							  static_cast<uint64_t>(p->lived_usecs)));
	else
		json_put_text(o, "null");
	json_putf(o, ", \"checks\": %llu, \"blocked\": %llu",
		  static_cast<unsigned long long>(p->checks),
		  static_cast<unsigned long long>(p->blocked));
	json_putf(o, ", \"threads\": %u, \"threads_signalled\": %u, \"threads_left_out\": %u",
		  p->threads, p->threads_reached, p->threads_left_out);
	json_putf(o, ", \"reached\": %s, \"reason\": %s}",
		  p->why == process_signalled ? "true" : "false", process_reason(p->why));
}

// -a: the processes followed, each as -v gives it; without -a, those the
// command started, which were not signalled.
void put_tree(struct json_out *o, const struct run_request *r, const struct verdict *v, int have,
	      const struct process_report *reports, size_t n)
{
	const int all = have && v->all;
	put_count(o, "processes_reached", all, v->reached);
	put_count(o, "processes_not_followed", all, v->beyond);
	put_count(o, "threads_left_out", all, v->threads_left_out);
	put_key(o, "threads_rotated");
	// STOP stops whole processes, and takes no thread in turn.
	json_put_text(o, !all || r->signal == SIGSTOP ? "null" : v->unrotated ? "false" : "true");
	put_count(o, "other_processes", have && !v->all, v->others);
	put_key(o, "processes");
	if (!all) {
		json_put_text(o, "null");
		return;
	}
	json_put_text(o, "[");
	for (size_t i = 0; i < n; i++) {
		if (i > 0)
			json_put_text(o, ",");
		put_process(o, &reports[i]);
	}
	json_put_text(o, n > 0 ? "\n  ]" : "]");
}

} // namespace

int verdict_json_write(const struct json_sink *sink, const struct run_request *r,
		       const struct verdict *v, int have, int status,
		       const struct process_report *reports, size_t processes,
		       const char *trace_fields)
{
	struct json_out o {};
	o.sink = sink;
	json_putf(&o, "{\n  \"format\": %d", json_format);
	put_command(&o, r, v, have);
	put_sends(&o, r, v, have);
	put_checks(&o, r, v, have);
	put_preload(&o, r, v, have);
	put_stop(&o, r, v, have);
	put_outcome(&o, v, have, status);
	put_tree(&o, r, v, have, reports, processes);
	// --trace: its fields come whole, made by trace_json.cpp.
	if (trace_fields != nullptr) {
		put_key(&o, "only");
		if (r->only != nullptr)
			json_put_string(&o, r->only);
		else
			json_put_text(&o, "null");
		json_put_text(&o, trace_fields);
	}
	json_put_text(&o, "\n}\n");
	return json_finish(&o);
}

int verdict_json(int fd, const struct run_request *r, const struct verdict *v, int have, int status,
		 const struct process_report *reports, size_t processes, const char *trace_fields)
{
	const struct json_sink sink = {fd_write, &fd};
	return verdict_json_write(&sink, r, v, have, status, reports, processes, trace_fields);
}

int status_json_write(const struct json_sink *sink, int status)
{
	struct json_out o {};
	o.sink = sink;
	put_status_value(&o, status);
	return json_finish(&o);
}
