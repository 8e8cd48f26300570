// SPDX-License-Identifier: ISC
// What the hunt found: a table for people, the same as JSON for programs.
#include "hunt.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t tail_lines = 10;
// A run is held to the others at its interval only among this many.
constexpr size_t odd_peers_min = 3;
constexpr size_t odd_why_size = 160;
constexpr size_t odd_shown = 10;
constexpr unsigned char delete_char = 0x7f;

constexpr outcome kinds[] = {outcome::pass, outcome::fail, outcome::signal, outcome::hang,
			     outcome::untested};

bool is_fault(outcome what)
{
	return what == outcome::fail || what == outcome::signal || what == outcome::hang;
}

std::string signal_text(int signal)
{
	char name[signal_name_size];
	signal_name(signal, name, sizeof name);
	return name;
}

std::string number_text(double value)
{
	constexpr size_t size = 32;
	char text[size];
	(void)snprintf(text, sizeof text, "%g", value);
	return text;
}

std::string seconds_text(double seconds)
{
	constexpr size_t size = 32;
	char text[size];
	(void)snprintf(text, sizeof text, "%g s", seconds);
	return text;
}

std::string indented(const std::string &text, const char *indent)
{
	std::string out;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		out += indent + text.substr(at, end - at) + "\n";
		at = end + 1;
	}
	return out;
}

// The last lines of a run's standard error, each escaped as names in
// messages are, so that none can work on a terminal.
std::string err_lines(const std::string &bytes)
{
	std::string text = bytes;
	// A line cut by where the kept tail began is dropped.
	if (text.size() >= err_tail_kept && text.find('\n') != std::string::npos)
		text.erase(0, text.find('\n') + 1);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	std::vector<std::string> lines;
	size_t end = text.size();
	while (lines.size() < tail_lines) {
		const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
		const size_t begin = nl == std::string::npos ? 0 : nl + 1;
		lines.push_back(text.substr(begin, end - begin));
		if (nl == std::string::npos)
			break;
		end = nl;
	}
	std::string tail;
	char escaped[escaped_size];
	for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
		escape_name(line->c_str(), escaped, sizeof escaped);
		tail += escaped;
		tail += '\n';
	}
	return tail;
}

// Why a run counts as untested, in the signaller's own words.
std::string untested_reason(const struct hunt_state *h, const struct run_result *r)
{
	if (!r->have_verdict)
		return "no report came from the signalling child";
	const struct run_request request = hunt_request(h, r, nullptr);
	char line[message_size];
	const int n = verdict_line(&request, &r->v, line, sizeof line);
	if (n <= 0)
		return "untested";
	std::string text(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
								    : sizeof line - 1);
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	return text;
}

// A row of the table: the interval, then each cell, right-aligned under
// its heading, one space apart, so that the row keeps within 69 columns
// and the manual's displays of it, indented, within 80.
std::string table_row(const std::string &usecs, const std::vector<std::string> &cells)
{
	static const size_t widths[] = {4, 4, 4, 6, 4, 8, 3, 5, 3, 7, 3};
	constexpr size_t usecs_width = 7;
	std::string row(usecs_width > usecs.size() ? usecs_width - usecs.size() : 0, ' ');
	row += usecs;
	for (size_t i = 0; i < cells.size() && i < std::size(widths); i++) {
		row +=
		    std::string(widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0, ' ');
		row += ' ' + cells[i];
	}
	return row + "\n";
}

// How many runs at this interval: whose output differed (-1 when not
// compared), whose check failed (-1 without --check), and that are odd
// (of the hunt's odd runs, found once for every interval).
std::array<int, 3> judged_counts(const struct hunt_state *h, uint32_t usecs,
				 const std::vector<struct odd_run> &odd_list)
{
	int differs = 0;
	int checks_failed = 0;
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.usecs != usecs)
			continue;
		differs += r.differs != 0 ? 1 : 0;
		checks_failed += r.check_status != -2 && r.check_status != 0 ? 1 : 0;
	}
	int odd = 0;
	for (const struct odd_run &o : odd_list)
		odd += o.r->usecs == usecs ? 1 : 0;
	return {h->compared ? differs : -1, h->o.check.empty() ? -1 : checks_failed, odd};
}

// The same in a row of the JSON's totals, null where the table has "-".
void judged_json(nlohmann::ordered_json *row, const struct hunt_state *h, uint32_t usecs,
		 const std::vector<struct odd_run> &odd_list)
{
	const std::array<int, 3> counts = judged_counts(h, usecs, odd_list);
	const char *const names[] = {"output_differs", "check_failed", "odd"};
	for (size_t i = 0; i < counts.size(); i++)
		(*row)[names[i]] = counts[i] < 0 ? nlohmann::ordered_json(nullptr)
						 : nlohmann::ordered_json(counts[i]);
}

// The row of one interval: its runs, then how many of each outcome.
std::string interval_row(const struct hunt_state *h, uint32_t usecs,
			 const std::vector<struct odd_run> &odd_list)
{
	std::vector<int> counts(std::size(kinds) + 1, 0);
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.usecs != usecs)
			continue;
		counts[0]++;
		counts[static_cast<size_t>(r.what) + 1]++;
	}
	const std::array<int, 3> judged = judged_counts(h, usecs, odd_list);
	std::vector<std::string> cells;
	cells.reserve(counts.size() + judged.size() + 2);
	for (const int count : counts)
		cells.push_back(std::to_string(count));
	for (const int count : judged)
		cells.push_back(count < 0 ? "-" : std::to_string(count));
	// The spacing the runs got (the median of their medians), which a busy
	// machine keeps well above a short interval, and with -c the system
	// calls the signals cut short, where the handler could tell.
	std::vector<int64_t> spacings;
	int64_t interrupted = -1;
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.usecs != usecs || !r.have_verdict)
			continue;
		if (r.v.median_usecs >= 0)
			spacings.push_back(r.v.median_usecs);
		// --trace counts every run's exactly, with or without -c.
		const int64_t cut = r.trace_cut >= 0 ? r.trace_cut : r.v.interrupted;
		if (cut >= 0)
			interrupted = (interrupted < 0 ? 0 : interrupted) + cut;
	}
	std::sort(spacings.begin(), spacings.end());
	cells.push_back(
	    spacings.empty() ? "-" : std::to_string(spacings[(spacings.size() - 1) / 2]) + "us");
	cells.push_back(interrupted < 0 ? "-" : std::to_string(interrupted));
	return table_row(std::to_string(usecs), cells);
}

// The first run of this kind: when, how, the line that reproduces it and
// the end of its standard error.
std::string first_of(const struct hunt_state *h, outcome kind)
{
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.what != kind)
			continue;
		std::string text = "first " + std::string(outcome_name(kind)) + ": " +
				   std::to_string(r.usecs) + " us, run " + std::to_string(r.run) +
				   ": ";
		text += kind == outcome::untested
			    ? untested_reason(h, &r)
			    : describe_end(&r, h->bound, h->baseline.out_bytes);
		text += "\n  " + reproduce_line(h, r) + "\n";
		if (kind == outcome::untested)
			return text;
		text += err_report(r.err_tail);
		if (r.check_status != -2 && r.check_status != 0)
			text += r.check_err.empty()
				    ? "  the check's standard error: empty\n"
				    : "  the check's standard error, last lines:\n" +
					  indented(err_lines(r.check_err), "    ");
		if (r.differs && !r.out_tail.empty())
			text += "  standard output, last lines:\n" +
				indented(err_lines(r.out_tail), "    ");
		if (!r.trace_lines.empty())
			text += "  the trace:\n" + indented(err_lines(r.trace_lines), "    ");
		return text;
	}
	return "";
}

} // namespace

std::string err_report(const std::string &tail)
{
	if (tail.empty())
		return "  standard error: empty\n";
	return "  standard error, last lines:\n" + indented(err_lines(tail), "    ");
}

const char *outcome_name(outcome what)
{
	switch (what) {
	case outcome::pass:
		return "pass";
	case outcome::fail:
		return "fail";
	case outcome::signal:
		return "signal";
	case outcome::hang:
		return "hang";
	case outcome::untested:
		return "untested";
	}
	return "?";
}

std::string shell_quote(const std::string &text)
{
	const bool plain =
	    !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
						    "abcdefghijklmnopqrstuvwxyz"
						    "0123456789_@%+=:,./-") == std::string::npos;
	if (plain)
		return text;
	// Control bytes, and what is not UTF-8 or is a C1 control in it, would
	// work on a terminal or not read back: $'...' gives each as \xHH.
	bool special = false;
	for (size_t i = 0; i < text.size(); i++) {
		const auto c = static_cast<unsigned char>(text[i]);
		const size_t n = utf8_length(text, i);
		if (c < ' ' || c == delete_char || n == 0)
			special = true;
		else
			i += n - 1;
	}
	if (!special) {
		std::string quoted = "'";
		for (const char c : text)
			quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
		return quoted + "'";
	}
	std::string quoted = "$'";
	for (size_t i = 0; i < text.size(); i++) {
		const auto c = static_cast<unsigned char>(text[i]);
		const size_t n = utf8_length(text, i);
		if (c == '\'' || c == '\\') {
			quoted += '\\';
			quoted += static_cast<char>(c);
		} else if (c >= ' ' && c != delete_char && n > 0) {
			quoted.append(text, i, n);
			i += n - 1;
		} else {
			constexpr size_t size = sizeof "\\xff";
			char escaped[size];
			(void)snprintf(escaped, sizeof escaped, "\\x%02x", c);
			quoted += escaped;
		}
	}
	return quoted + "'";
}

std::string reproduce_line(const struct hunt_state *h, const struct run_result &r)
{
	std::string line;
	// A hang's line carries its bound, so that pasting it does not hang the
	// terminal: timeout sends TERM, which brivet-run -s forwards and a hung
	// command may ignore, then KILL 2 s later.
	// A replay's too: one site cut short again and again may hang it.
	if (r.what == outcome::hang || !r.only.empty())
		line.append("timeout -k 2 ").append(number_text(h->bound)).append(" ");
	// The options of the request the run was made with.
	const struct run_request request = hunt_request(h, &r, nullptr);
	line.append("brivet-run ");
	if (request.all)
		line.append("-a ");
	if (request.library != nullptr)
		line.append("-c ");
	if (!request.expect_handler)
		line.append("-n ");
	if (request.trace)
		line.append("--trace ");
	if (request.only != nullptr)
		line.append("--only ").append(shell_quote(request.only)).append(" ");
	// Appended piece by piece: g++ 12 warns falsely of overlap (-Wrestrict)
	// on a chain of + here.
	line.append("-s ").append(std::to_string(request.usecs)).append(" ");
	line.append(signal_text(request.signal));
	for (char *const *arg = request.command; *arg != nullptr; arg++)
		line.append(" ").append(shell_quote(*arg));
	// Through a pipe, as the hunt fed it: a fault of EINTR on a pipe read
	// does not show with a plain file.
	if (!h->o.stdin_path.empty())
		line.insert(0, "cat " + shell_quote(h->o.stdin_path) + " | ");
	if (h->o.prepare.empty() && h->o.check.empty())
		return line;
	// As the hunt ran it: a fresh directory in BRIVET_RUN_DIR, the prepare,
	// then the run and, however it ended, the check, whose status is the
	// line's; in a subshell, so that the paster's shell keeps its own
	// environment. The directory is left, for a look at what the run left.
	std::string around = "(export BRIVET_RUN_DIR=\"$(mktemp -d)\" && ";
	if (!h->o.prepare.empty())
		around.append("sh -c ").append(shell_quote(h->o.prepare)).append(" && ");
	around.append("{ ").append(line).append("; ");
	if (!h->o.check.empty())
		around.append("sh -c ").append(shell_quote(h->o.check)).append("; ");
	return around.append("})");
}

std::string describe_end(const struct run_result *r, double bound, uint64_t baseline_bytes)
{
	switch (r->what) {
	case outcome::hang:
		return "hang in " + r->syscall + " at the " + seconds_text(bound) + " bound";
	case outcome::signal:
		return "ended by " + signal_text(r->signal);
	default:
		break;
	}
	std::string text = "exit " + std::to_string(r->status);
	if (r->differs)
		text.append("; output differs: ")
		    .append(std::to_string(r->out_bytes))
		    .append(" of ")
		    .append(std::to_string(baseline_bytes))
		    .append(" bytes");
	if (r->check_status == -1)
		text.append("; check did not end");
	else if (r->check_status > 0)
		text.append("; check failed: exit ").append(std::to_string(r->check_status));
	return text;
}

std::vector<struct odd_run> odd_runs(const struct hunt_state *h)
{
	// The median time of the runs at each interval that ran to their end.
	std::map<uint32_t, std::vector<double>> times;
	for (const struct run_result &r : h->runs)
		if (r.done && r.what != outcome::hang)
			times[r.usecs].push_back(r.seconds);
	std::map<uint32_t, double> medians;
	for (auto &[usecs, list] : times) {
		std::sort(list.begin(), list.end());
		if (list.size() >= odd_peers_min)
			medians[usecs] = list[list.size() / 2];
	}
	const double baseline = h->baseline2.done
				    ? std::min(h->baseline.seconds, h->baseline2.seconds)
				    : h->baseline.seconds;
	std::vector<struct odd_run> odd;
	char why[odd_why_size];
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.what == outcome::hang || r.seconds <= 0)
			continue;
		const auto median = medians.find(r.usecs);
		if (r.seconds * h->o.odd_faster < baseline)
			(void)snprintf(
			    why, sizeof why,
			    "%.1f times faster than the baseline (%.3f s against %.3f s)",
			    baseline / r.seconds, r.seconds, baseline);
		else if (median != medians.end() && r.seconds > h->o.odd_slower * median->second)
			(void)snprintf(why, sizeof why,
				       "%.1f times slower than the median at its interval (%.3f s "
				       "against %.3f s)",
				       r.seconds / median->second, r.seconds, median->second);
		else
			continue;
		odd.push_back({&r, why});
	}
	return odd;
}

int hunt_status(const struct hunt_state *h)
{
	bool all_passed = !h->stopped && !h->failed && !h->json_failed && !h->report_lost;
	if (h->o.time_is_fault && !odd_runs(h).empty())
		return status_fault;
	for (const struct run_result &r : h->runs) {
		if (!r.done) {
			all_passed = false;
			continue;
		}
		if (is_fault(r.what))
			return status_fault;
		if (r.what != outcome::pass)
			all_passed = false;
	}
	return all_passed ? 0 : status_not_hunted;
}

namespace {

// A fault by its outcome, or an odd run under --time-is-fault, so that
// the range of faults agrees with the status.
bool counts_as_fault(const struct hunt_state *h, const std::vector<struct odd_run> &odd_list,
		     const struct run_result &r)
{
	if (!r.done)
		return false;
	if (is_fault(r.what))
		return true;
	return h->o.time_is_fault &&
	       std::ranges::any_of(odd_list, [&r](const struct odd_run &o) { return o.r == &r; });
}

// The lowest and highest intervals with a fault; 0 and 0 when none.
std::pair<uint32_t, uint32_t> fault_range(const struct hunt_state *h,
					  const std::vector<struct odd_run> &odd_list)
{
	uint32_t low = 0;
	uint32_t high = 0;
	for (const struct run_result &r : h->runs)
		if (counts_as_fault(h, odd_list, r)) {
			low = low == 0 || r.usecs < low ? r.usecs : low;
			high = std::max(high, r.usecs);
		}
	return {low, high};
}

// The runs far from their peers' time: a sign, not a fault, unless asked.
std::string odd_text(const struct hunt_state *h)
{
	std::string text;
	const std::vector<struct odd_run> odd = odd_runs(h);
	for (size_t i = 0; i < odd.size() && i < odd_shown; i++)
		text += "odd: " + std::to_string(odd[i].r->usecs) + " us, run " +
			std::to_string(odd[i].r->run) + ": " + odd[i].why + "\n";
	if (odd.size() > odd_shown)
		text += "odd: " + std::to_string(odd.size() - odd_shown) + " more\n";
	if (!odd.empty() && h->o.time_is_fault)
		text += "odd runs are faults here (--time-is-fault)\n";
	return text;
}

} // namespace

std::string report_text(const struct hunt_state *h)
{
	// --trace: the culprit, or that there is none, leads.
	std::string text = replay_text(h);
	text += "brivet-hunt: baseline: " + describe_end(&h->baseline, h->bound, 0) + "; " +
		signal_text(h->o.signal) + ", each run bounded at " + seconds_text(h->bound) + "\n";
	text += table_row("usecs", {"runs", "pass", "fail", "signal", "hang", "untested", "out",
				    "check", "odd", "spacing", "cut"});
	const std::vector<struct odd_run> odd_list = odd_runs(h);
	for (const uint32_t usecs : h->o.intervals)
		text += interval_row(h, usecs, odd_list);
	const auto [low, high] = fault_range(h, odd_list);
	if (h->stopped)
		text += "stopped before every run was done\n";
	if (h->o.compare && !h->compared && h->baseline2.done)
		text += "output varies without signals (" + std::to_string(h->baseline.out_bytes) +
			" bytes, then " + std::to_string(h->baseline2.out_bytes) +
			"): not compared\n";
	if (low == 0)
		text += "no faults\n";
	else if (low == high)
		text += "faults at " + std::to_string(low) + " us\n";
	else
		text += "faults from " + std::to_string(low) + " us to " + std::to_string(high) +
			" us\n";
	text += odd_text(h);
	for (const outcome kind : kinds)
		if (kind != outcome::pass)
			text += first_of(h, kind);
	return text + coverage_text(h);
}

std::string trace_without_stacks(const std::string &fields)
{
	using json = nlohmann::ordered_json;
	json trace = json::parse("{" + fields.substr(1) + "}", nullptr, false);
	if (!trace.is_object())
		return "";
	for (json &site : trace["sites"])
		site.erase("stack");
	trace.erase("last_cut");
	const std::string text = trace.dump();
	return "," + text.substr(1, text.size() - 2);
}

// The JSON is written as the hunt goes: its head before the baseline (so
// that a file that cannot be written is found at once), each run as it
// ends, the totals last. Each piece is a line or a few, at two spaces.
namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json &j)
{
	// Bytes that are not UTF-8 are replaced here; the _base64 fields
	// beside them keep them exactly.
	return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void put_bytes(json *j, const char *key, const std::string &bytes)
{
	(*j)[key] = bytes;
	if (!is_utf8(bytes))
		(*j)[std::string(key) + "_base64"] = base64(bytes);
}

// One process of the tree, with brivet-run --json's fields; a merged
// record stands for those folded, and has no id nor name.
json process_json(const struct process_report &p)
{
	const bool merged = p.why == process_merged;
	json j;
	j["pid"] = merged ? json(nullptr) : json(p.pid);
	j["name"] = nullptr;
	if (!merged)
		put_bytes(&j, "name", std::string(p.name, strnlen(p.name, sizeof p.name)));
	j["command"] = p.root != 0;
	j["count"] = p.count;
	j["sent"] = p.sent;
	j["failed"] = p.failed;
	j["lived_usecs"] = p.lived_usecs;
	constexpr uint64_t usecs_per_sec = 1000000;
	j["per_second"] = p.lived_usecs > 0 && !merged
			      ? json(p.sent * usecs_per_sec / static_cast<uint64_t>(p.lived_usecs))
			      : json(nullptr);
	j["checks"] = p.checks;
	j["blocked"] = p.blocked;
	j["threads"] = p.threads;
	j["threads_signalled"] = p.threads_reached;
	j["reached"] = p.why == process_signalled;
	const char *reason = p.why == process_caught_none   ? "never_caught"
			     : p.why == process_blocked     ? "blocked"
			     : p.why == process_ended_first ? "ended_first"
			     : merged                       ? "merged"
							    : nullptr;
	j["reason"] = reason != nullptr ? json(reason) : json(nullptr);
	return j;
}

json verdict_json(const struct run_result &r)
{
	const struct verdict &v = r.v;
	json j;
	// The names of brivet-run --json's fields.
	j["handler_seen"] = v.signalling != 0;
	j["checked"] = v.checked != 0;
	j["sent"] = v.sent;
	j["failed"] = v.failed;
	j["first_error"] =
	    v.first_error != 0 ? json(strerrorname_np(v.first_error)) : json(nullptr);
	j["checks"] = v.checks;
	j["blocked"] = v.blocked;
	j["ran_usecs"] = v.ran_usecs;
	j["first_delay_usecs"] = v.first_usecs >= 0 ? json(v.first_usecs) : json(nullptr);
	j["preloaded"] = v.preloaded != 0;
	j["handled"] = v.handled >= 0 ? json(v.handled) : json(nullptr);
	j["program"] = std::string(v.name, strnlen(v.name, sizeof v.name));
	j["not_caught"] = v.uncaught;
	j["discarded"] = v.discarded;
	j["uninterruptible"] = v.uninterruptible;
	j["blocked_in_call"] = v.sleeping;
	j["interrupted"] = v.interrupted >= 0 ? json(v.interrupted) : json(nullptr);
	j["handler"] = v.handler == handler_preloaded ? json("brivet")
		       : v.handler == handler_own     ? json("own")
						      : json(nullptr);
	j["median_spacing_usecs"] = v.median_usecs >= 0 ? json(v.median_usecs) : json(nullptr);
	// -a: the processes followed; without it, those the command started.
	j["processes_reached"] = v.all != 0 ? json(v.reached) : json(nullptr);
	j["processes_not_followed"] = v.all != 0 ? json(v.beyond) : json(nullptr);
	j["other_processes"] = v.all == 0 ? json(v.others) : json(nullptr);
	j["processes"] = nullptr;
	if (v.all != 0) {
		j["processes"] = json::array();
		for (const struct process_report &p : r.processes)
			j["processes"].push_back(process_json(p));
	}
	// --trace: brivet-run --json's fields of the trace, as it writes them.
	if (!r.trace_fields.empty()) {
		const json trace =
		    json::parse("{" + r.trace_fields.substr(1) + "}", nullptr, false);
		if (trace.is_object())
			for (const auto &[key, value] : trace.items())
				j[key] = value;
	}
	return j;
}

json run_json(const struct hunt_state *h, const struct run_result &r)
{
	json j;
	if (!r.baseline) {
		j["usecs"] = r.usecs;
		j["run"] = r.run;
		j["outcome"] = outcome_name(r.what);
	}
	j["status"] = r.status >= 0 ? json(r.status) : json(nullptr);
	j["killed_by"] = r.signal != 0 ? json(signal_text(r.signal)) : json(nullptr);
	j["seconds"] = r.seconds;
	j["syscall"] = r.what == outcome::hang ? json(r.syscall) : json(nullptr);
	if (!r.baseline) {
		j["sent"] = r.have_verdict ? json(r.v.sent) : json(nullptr);
		j["verdict"] = r.have_verdict ? verdict_json(r) : json(nullptr);
		put_bytes(&j, "reproduce", reproduce_line(h, r));
	}
	put_bytes(&j, "stderr", r.err_tail);
	j["stderr_bytes"] = r.err_bytes;
	if (h->o.compare) {
		constexpr size_t hex_size = sizeof "0123456789abcdef";
		char hash[hex_size];
		(void)snprintf(hash, sizeof hash, "%016llx",
			       static_cast<unsigned long long>(r.out_hash));
		j["stdout_bytes"] = r.out_bytes;
		j["stdout_hash"] = hash;
		j["output_differs"] =
		    !r.baseline && h->compared ? json(r.differs != 0) : json(nullptr);
		if (r.differs)
			put_bytes(&j, "stdout", r.out_tail);
	}
	j["error"] = r.failure.empty() ? json(nullptr) : json(r.failure);
	if (r.check_status != -2) {
		json check;
		check["status"] = r.check_status >= 0 ? json(r.check_status) : json(nullptr);
		put_bytes(&check, "stderr", r.check_err);
		j["check"] = check;
	}
	return j;
}

} // namespace

std::string json_head(const struct hunt_state *h)
{
	json command = json::array();
	json bytes = json::array();
	bool exact = true;
	for (char *const *arg = h->o.command; *arg != nullptr; arg++) {
		command.push_back(*arg);
		bytes.push_back(base64(*arg));
		exact = exact && is_utf8(*arg);
	}
	std::string text = "{\n  \"format\": " + std::to_string(json_format) + ",\n";
	text += "  \"signal\": " + dumped(signal_text(h->o.signal)) + ",\n";
	text += "  \"command\": " + dumped(command) + ",\n";
	if (!exact)
		text += "  \"command_base64\": " + dumped(bytes) + ",\n";
	text += "  \"intervals\": " + dumped(h->o.intervals) + ",\n";
	text += "  \"runs_per_interval\": " + std::to_string(h->o.runs) + ",\n";
	text += "  \"jobs\": " + std::to_string(h->o.jobs) + ",\n";
	text += "  \"preload\": " + std::string(h->o.preload ? "true" : "false") + ",\n";
	text += "  \"nowait\": " + std::string(h->o.nowait ? "true" : "false") + ",\n";
	return text;
}

std::string json_baseline(const struct hunt_state *h)
{
	std::string text = "  \"baseline\": " + dumped(run_json(h, h->baseline)) + ",\n";
	if (h->baseline2.done)
		text += "  \"baseline_again\": " + dumped(run_json(h, h->baseline2)) + ",\n";
	text += "  \"compared\": " + std::string(h->compared ? "true" : "false") + ",\n";
	return text + "  \"runs\": [";
}

std::string json_run(const struct hunt_state *h, const struct run_result &r, bool first)
{
	return (first ? "\n    " : ",\n    ") + dumped(run_json(h, r));
}

std::string json_tail(const struct hunt_state *h)
{
	const std::vector<struct odd_run> odd_list = odd_runs(h);
	json totals = json::array();
	for (const uint32_t usecs : h->o.intervals) {
		json row;
		row["usecs"] = usecs;
		int runs = 0;
		int counts[std::size(kinds)] = {};
		for (const struct run_result &r : h->runs) {
			if (!r.done || r.usecs != usecs)
				continue;
			runs++;
			counts[static_cast<size_t>(r.what)]++;
		}
		row["runs"] = runs;
		for (const outcome kind : kinds)
			row[outcome_name(kind)] = counts[static_cast<size_t>(kind)];
		judged_json(&row, h, usecs, odd_list);
		totals.push_back(row);
	}
	const auto [low, high] = fault_range(h, odd_list);
	json first = nullptr;
	for (const struct run_result &r : h->runs)
		if (counts_as_fault(h, odd_list, r)) {
			first = {{"usecs", r.usecs},
				 {"run", r.run},
				 {"outcome", outcome_name(r.what)},
				 {"reproduce", reproduce_line(h, r)}};
			break;
		}
	json faults = nullptr;
	if (low != 0)
		faults = {{"from", low}, {"to", high}};
	std::string text = "\n  ]" + replay_json(h) + ",\n";
	text += "  \"bound\": " + dumped(h->bound) + ",\n";
	text += "  \"totals\": " + dumped(totals) + ",\n";
	text += "  \"faults\": " + dumped(faults) + ",\n";
	text += "  \"first_fault\": " + dumped(first) + ",\n";
	json odd = json::array();
	for (const struct odd_run &o : odd_runs(h))
		odd.push_back({{"usecs", o.r->usecs}, {"run", o.r->run}, {"why", o.why}});
	text += "  \"odd\": " + dumped(odd) + ",\n";
	text += "  \"stopped\": " +
		(h->stop_signal != 0 ? dumped(signal_text(h->stop_signal)) : std::string("null")) +
		",\n";
	text += "  \"error\": " + (h->failed ? dumped(h->failure) : std::string("null")) + ",\n";
	text += "  \"status\": " + std::to_string(hunt_status(h)) + "\n}\n";
	return text;
}
