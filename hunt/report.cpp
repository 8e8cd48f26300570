// SPDX-License-Identifier: ISC
// What the hunt found: a table for people, the same as JSON for programs.
#include "hunt.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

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

// Why a run counts as untested, in the signaller's own words.
std::string untested_reason(const struct hunt_state *h, const struct run_result *r)
{
	if (!r->have_verdict)
		return "no report came from the signalling child";
	const struct run_request request = {r->usecs, h->o.signal,  1,      1, 0,
					    nullptr,  h->o.command, nullptr};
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

// A row of the table: the interval, then each count, right-aligned under
// its heading.
std::string table_row(const std::string &usecs, const std::vector<std::string> &cells)
{
	static const size_t widths[] = {5, 5, 5, 7, 5, 9};
	constexpr size_t usecs_width = 8;
	std::string row(usecs_width > usecs.size() ? usecs_width - usecs.size() : 0, ' ');
	row += usecs;
	for (size_t i = 0; i < cells.size() && i < std::size(widths); i++) {
		row +=
		    std::string(widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0, ' ');
		row += ' ' + cells[i];
	}
	return row + "\n";
}

// The row of one interval: its runs, then how many of each outcome.
std::string interval_row(const struct hunt_state *h, uint32_t usecs)
{
	std::vector<int> counts(std::size(kinds) + 1, 0);
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.usecs != usecs)
			continue;
		counts[0]++;
		counts[static_cast<size_t>(r.what) + 1]++;
	}
	std::vector<std::string> cells;
	cells.reserve(counts.size());
	for (const int count : counts)
		cells.push_back(std::to_string(count));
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
		text +=
		    kind == outcome::untested ? untested_reason(h, &r) : describe_end(&r, h->bound);
		text += "\n  " + reproduce_line(h, r.usecs) + "\n";
		if (kind == outcome::untested)
			return text;
		if (r.err_tail.empty())
			return text + "  standard error: empty\n";
		return text + "  standard error, last lines:\n" + indented(r.err_tail, "    ");
	}
	return "";
}

} // namespace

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
	std::string quoted = "'";
	for (const char c : text)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

std::string reproduce_line(const struct hunt_state *h, uint32_t usecs)
{
	std::string line = h->o.preload ? "brivet-run -c -s " : "brivet-run -s ";
	// Appended piece by piece: g++ 12 warns falsely of overlap (-Wrestrict)
	// on a chain of + here.
	line.append(std::to_string(usecs)).append(" ").append(signal_text(h->o.signal));
	for (char *const *arg = h->o.command; *arg != nullptr; arg++)
		line.append(" ").append(shell_quote(*arg));
	return line;
}

std::string describe_end(const struct run_result *r, double bound)
{
	switch (r->what) {
	case outcome::hang:
		return "hang in " + r->syscall + " at the " + seconds_text(bound) + " bound";
	case outcome::signal:
		return "ended by " + signal_text(r->signal);
	default:
		return "exit " + std::to_string(r->status);
	}
}

int hunt_status(const struct hunt_state *h)
{
	bool all_passed = !h->stopped;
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

std::string report_text(const struct hunt_state *h)
{
	std::string text = "brivet-hunt: baseline: " + describe_end(&h->baseline, h->bound) + "; " +
			   signal_text(h->o.signal) + ", each run bounded at " +
			   seconds_text(h->bound) + "\n";
	text += table_row("usecs", {"runs", "pass", "fail", "signal", "hang", "untested"});
	uint32_t low = 0;
	uint32_t high = 0;
	for (const uint32_t usecs : h->o.intervals) {
		text += interval_row(h, usecs);
		for (const struct run_result &r : h->runs)
			if (r.done && r.usecs == usecs && is_fault(r.what)) {
				low = low == 0 || usecs < low ? usecs : low;
				high = usecs > high ? usecs : high;
			}
	}
	if (h->stopped)
		text += "stopped before every run was done\n";
	if (low == 0)
		text += "no faults\n";
	else if (low == high)
		text += "faults at " + std::to_string(low) + " us\n";
	else
		text += "faults from " + std::to_string(low) + " us to " + std::to_string(high) +
			" us\n";
	for (const outcome kind : kinds)
		if (kind != outcome::pass)
			text += first_of(h, kind);
	return text;
}

std::string report_json(const struct hunt_state *h)
{
	using json = nlohmann::ordered_json;
	const auto one = [](const struct run_result &r) {
		json j;
		if (r.usecs != 0) {
			j["usecs"] = r.usecs;
			j["run"] = r.run;
			j["outcome"] = outcome_name(r.what);
		}
		j["status"] = r.status >= 0 ? json(r.status) : json(nullptr);
		j["signal"] = r.signal != 0 ? json(signal_text(r.signal)) : json(nullptr);
		j["seconds"] = r.seconds;
		if (r.usecs != 0) {
			j["syscall"] = r.what == outcome::hang ? json(r.syscall) : json(nullptr);
			j["sent"] = r.have_verdict ? json(r.v.sent) : json(nullptr);
		}
		j["stderr"] = r.err_tail;
		return j;
	};
	json report;
	report["signal"] = signal_text(h->o.signal);
	json command = json::array();
	for (char *const *arg = h->o.command; *arg != nullptr; arg++)
		command.push_back(*arg);
	report["command"] = command;
	report["bound"] = h->bound;
	report["baseline"] = one(h->baseline);
	json runs = json::array();
	for (const struct run_result &r : h->runs)
		if (r.done)
			runs.push_back(one(r));
	report["runs"] = runs;
	report["status"] = hunt_status(h);
	// Bytes that are not UTF-8 are replaced rather than refused.
	return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
