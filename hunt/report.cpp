// SPDX-License-Identifier: ISC
// What the hunt found: a table for people, the same as JSON for programs.
#include "hunt.h"
#include "json.h"
#include "signals.h"
#include "units.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t tail_lines = 10;
// A run is held to the others at its interval only among this many.
constexpr size_t odd_peers_min = 3;
constexpr size_t odd_why_size = 160;
constexpr size_t odd_shown = 10;
// Times are judged only where the longer of the two is this long: below
// it, a start scheduled late on a busy machine makes a 1 ms program
// several times slower, which says nothing of the program.
constexpr double odd_floor_seconds = 0.05;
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

// Whether bytes are text to show: UTF-8 with no control but tab, newline,
// carriage return and escape (the colours of a terminal's output).
bool is_text(const std::string &bytes)
{
	if (!is_utf8(bytes))
		return false;
	for (size_t i = 0; i < bytes.size(); i++) {
		const auto c = static_cast<unsigned char>(bytes[i]);
		const bool control =
		    (c < ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\033') ||
		    c == delete_char || utf8_length(bytes, i) == 0;
		if (control)
			return false;
	}
	return true;
}

// The end of a run's output that differs: its last lines where it is
// text; else its size and where it parts, and where the JSON has it,
// rather than lines of escaped bytes.
std::string output_report(const struct hunt_state *h, const struct run_result &r)
{
	if (is_text(r.out_tail))
		return "  standard output, last lines:\n" + indented(err_lines(r.out_tail), "    ");
	std::string text = "  standard output: not text, " + std::to_string(r.out_bytes) + " bytes";
	const int64_t at = output_difference(r, h->baseline);
	if (at >= 0)
		text += ", differing from byte " + std::to_string(at + 1);
	const std::string field = is_utf8(r.out_tail) ? "stdout" : "stdout_base64";
	text += "; its last " + std::to_string(r.out_tail.size()) + " bytes are the JSON's " +
		field + (h->o.json.empty() ? " (--json)" : "") + "\n";
	return text;
}

// Where a run's outcome came in only some runs at its interval, how often:
// one paste of its line may not show it.
std::string how_often(const struct hunt_state *h, const struct run_result &r)
{
	size_t done = 0;
	size_t same = 0;
	for (const struct run_result &other : h->runs)
		if (other.done && other.usecs == r.usecs) {
			done++;
			same += other.what == r.what ? 1 : 0;
		}
	if (same == done)
		return "";
	const char *verb = r.what == outcome::hang     ? "hung"
			   : r.what == outcome::signal ? "ended by a signal"
						       : "failed";
	return "  " + std::string(verb) + " " + std::to_string(same) + " of " +
	       std::to_string(done) + " at " + std::to_string(r.usecs) +
	       " us; repeat it a few times\n";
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
		text += kind == outcome::untested ? untested_reason(h, &r)
						  : describe_end(&r, h->bound, &h->baseline);
		text += "\n  " + reproduce_line(h, r) + "\n";
		if (kind == outcome::untested)
			return text;
		text += how_often(h, r);
		text += err_report(r.err_tail) + check_report(r);
		if (r.differs && !r.out_tail.empty())
			text += output_report(h, r);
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

std::string check_report(const struct run_result &r)
{
	if (r.check_status == -2 || r.check_status == 0)
		return "";
	if (r.check_err.empty())
		return "  the check's standard error: empty\n";
	return "  the check's standard error, last lines:\n" +
	       indented(err_lines(r.check_err), "    ");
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

namespace {

// Bytes a terminal would act on, or that are not UTF-8 (nor a C1 control
// in it), which a pasted line must not hold as they are.
bool unprintable(const std::string &text, size_t i)
{
	const auto c = static_cast<unsigned char>(text[i]);
	return c < ' ' || c == delete_char || utf8_length(text, i) == 0;
}

// text between single quotes, each quote as '\'' : sh takes every other
// byte there as it is.
std::string single_quoted(const std::string &text)
{
	std::string quoted = "'";
	for (const char c : text)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

// One byte in printf's format, as an escape where printf or the single
// quotes around the format would read it otherwise.
std::string printf_byte(unsigned char c)
{
	if (c == '\n')
		return "\\n";
	if (c == '\t')
		return "\\t";
	if (c > ' ' && c < delete_char && c != '\'' && c != '\\' && c != '%')
		return std::string(1, static_cast<char>(c));
	constexpr size_t size = sizeof "\\377";
	char escaped[size];
	(void)snprintf(escaped, sizeof escaped, "\\%03o", c);
	return escaped;
}

// The bytes from i to *end through printf, and where one ends in a
// newline the character after it too, *end moved past it.
std::string printed_bytes(const std::string &text, size_t i, size_t *end)
{
	std::string format;
	for (size_t k = i; k < *end; k++)
		format += printf_byte(static_cast<unsigned char>(text[k]));
	if (text[*end - 1] == '\n' && *end < text.size()) {
		const size_t next = *end + utf8_length(text, *end);
		for (size_t k = *end; k < next; k++)
			format += printf_byte(static_cast<unsigned char>(text[k]));
		*end = next;
	}
	return "\"$(printf '" + format + "')\"";
}

} // namespace

// Quoted for any POSIX sh, dash as much as bash: what needs quoting goes
// between single quotes, and the bytes a terminal would act on, or that
// are not UTF-8, come from printf's octal escapes, "$(printf '\033')", so
// that the line is safe to show and to paste. A command substitution drops
// the newlines it ends with, so one whose bytes end in a newline takes the
// character after it too; newlines that end the text are left as they
// are, between single quotes, where sh keeps them.
std::string shell_quote(const std::string &text)
{
	const bool plain =
	    !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
						    "abcdefghijklmnopqrstuvwxyz"
						    "0123456789_@%+=:,./-") == std::string::npos;
	if (plain)
		return text;
	if (text.empty())
		return "''";
	std::string quoted;
	std::string literal;
	size_t i = 0;
	while (i < text.size()) {
		if (!unprintable(text, i)) {
			const size_t n = utf8_length(text, i);
			literal.append(text, i, n);
			i += n;
			continue;
		}
		size_t end = i;
		while (end < text.size() && unprintable(text, end))
			end++;
		size_t printed = end;
		if (end == text.size())
			while (printed > i && text[printed - 1] == '\n')
				printed--;
		if (printed > i) {
			if (!literal.empty())
				quoted += single_quoted(literal);
			literal.clear();
			quoted += printed_bytes(text, i, &printed);
			end = std::max(end, printed);
		}
		// The newlines that end the text, if any.
		literal.append(text, printed, end - printed);
		i = end;
	}
	if (!literal.empty())
		quoted += single_quoted(literal);
	return quoted;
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
	line.append(h->brivet_run).append(" ");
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
	// The streams as the run had them: pasted at a terminal, a run would
	// read it, and write to it where it wrote to a file of its own.
	if (h->o.stdin_path.empty())
		line.append(" < /dev/null");
	if (h->o.compare && h->o.stdout_file)
		line.append(" > \"$(mktemp)\"");
	else if (!h->o.compare)
		line.append(" > /dev/null");
	// Through a pipe, as the hunt fed it: a fault of EINTR on a pipe read
	// does not show with a plain file.
	// A path that begins with '-' would be an option of cat's, or its
	// standard input: "./" keeps it the same file.
	if (!h->o.stdin_path.empty())
		line.insert(
		    0, "cat " +
			   shell_quote((h->o.stdin_path[0] == '-' ? "./" : "") + h->o.stdin_path) +
			   " | ");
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

std::string describe_end(const struct run_result *r, double bound,
			 const struct run_result *baseline)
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
	if (r->differs && baseline != nullptr) {
		// "19 of 19 bytes" read as all 19 differing: the sizes, and where
		// they part, counted from 1 as cmp counts.
		text.append("; output differs: ").append(std::to_string(r->out_bytes));
		if (r->out_bytes == baseline->out_bytes)
			text.append(" bytes, as the baseline's");
		else
			text.append(" bytes of the baseline's ")
			    .append(std::to_string(baseline->out_bytes));
		const int64_t at = output_difference(*r, *baseline);
		if (at >= 0 &&
		    static_cast<uint64_t>(at) < std::min(r->out_bytes, baseline->out_bytes))
			text.append(", differing from byte ").append(std::to_string(at + 1));
	}
	if (r->check_status == -1 && r->check_signal != 0)
		text.append("; check ended by ").append(signal_text(r->check_signal));
	else if (r->check_status == -1)
		text.append("; check did not end");
	else if (r->check_status > 0)
		text.append("; check failed: exit ").append(std::to_string(r->check_status));
	return text;
}

int64_t output_difference(const struct run_result &r, const struct run_result &baseline)
{
	// Only where both ends kept are the whole outputs.
	if (r.out_tail.size() != r.out_bytes || baseline.out_tail.size() != baseline.out_bytes)
		return -1;
	const std::string &a = r.out_tail;
	const std::string &b = baseline.out_tail;
	const auto parted = std::ranges::mismatch(a, b);
	return parted.in1 - a.begin();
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
		// A run that failed is said as that; its time adds nothing.
		if (!r.done || is_fault(r.what) || r.seconds <= 0)
			continue;
		const auto median = medians.find(r.usecs);
		struct odd_run o = {&r, "", 0, true};
		if (r.seconds * h->o.odd_faster < baseline && baseline >= odd_floor_seconds) {
			o.factor = baseline / r.seconds;
			(void)snprintf(
			    why, sizeof why,
			    "%.1f times faster than the baseline (%.3f s against %.3f s)", o.factor,
			    r.seconds, baseline);
		} else if (median != medians.end() && r.seconds >= odd_floor_seconds &&
			   r.seconds > h->o.odd_slower * median->second) {
			o.factor = r.seconds / median->second;
			o.faster = false;
			(void)snprintf(why, sizeof why,
				       "%.1f times slower than the median at its interval (%.3f s "
				       "against %.3f s)",
				       o.factor, r.seconds, median->second);
		} else {
			continue;
		}
		o.why = why;
		odd.push_back(o);
	}
	return odd;
}

int hunt_status(const struct hunt_state *h)
{
	// What the hunt found did not reach its reader: brivet-hunt's own
	// failure, as grep's error outranks its match.
	if (h->report_lost)
		return status_not_hunted;
	// No baseline to hold the runs to: nothing was hunted.
	const bool twice = h->o.compare && h->baseline.what == outcome::pass;
	if (!h->baseline.done || h->baseline.what != outcome::pass ||
	    (twice && (!h->baseline2.done || h->baseline2.what != outcome::pass)))
		return status_not_hunted;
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

// The summary where nothing failed: runs that tested nothing found no
// fault either, so where none was tested it says so, not "no faults".
std::string no_faults_text(const struct hunt_state *h)
{
	size_t done = 0;
	size_t untested = 0;
	for (const struct run_result &r : h->runs) {
		done += r.done ? 1 : 0;
		untested += r.done && r.what == outcome::untested ? 1 : 0;
	}
	const std::string counted =
	    std::to_string(untested) + " of " + std::to_string(done) + " runs untested";
	if (untested > 0 && untested == done)
		return "nothing tested: " + counted;
	if (untested > 0)
		return "no faults; " + counted;
	return "no faults";
}

// A factor as people say it: 19, 32, 5.8.
std::string factor_text(double factor)
{
	constexpr size_t size = 32;
	constexpr double whole_above = 10;
	char text[size];
	(void)snprintf(text, sizeof text, factor >= whole_above ? "%.0f" : "%.1f", factor);
	return text;
}

// "19 to 32", the factors of the odd runs faster (or slower), *n of them.
std::string factor_range(const std::vector<struct odd_run> &odd_list, bool faster, size_t *n)
{
	double low = 0;
	double high = 0;
	*n = 0;
	for (const struct odd_run &o : odd_list) {
		if (o.faster != faster)
			continue;
		low = *n == 0 ? o.factor : std::min(low, o.factor);
		high = *n == 0 ? o.factor : std::max(high, o.factor);
		(*n)++;
	}
	std::string range = factor_text(low);
	if (factor_text(high) != range)
		range += " to " + factor_text(high);
	return range;
}

// "9 of 9 runs odd: 19 to 32 times faster than the baseline", with the
// slower ones too where there are any.
std::string odd_summary(const struct hunt_state *h, const std::vector<struct odd_run> &odd_list)
{
	size_t done = 0;
	for (const struct run_result &r : h->runs)
		done += r.done ? 1 : 0;
	std::string text =
	    std::to_string(odd_list.size()) + " of " + std::to_string(done) + " runs odd: ";
	const bool both = std::ranges::any_of(odd_list, [](const auto &o) { return o.faster; }) &&
			  std::ranges::any_of(odd_list, [](const auto &o) { return !o.faster; });
	for (const bool faster : {true, false}) {
		size_t n = 0;
		const std::string range = factor_range(odd_list, faster, &n);
		if (n == 0)
			continue;
		if (!faster && both)
			text += ", ";
		text += range + (faster ? " times faster than the baseline"
					: " times slower than the median at the interval");
		if (both)
			text += " (" + std::to_string(n) + ")";
	}
	return text + " (--time-is-fault makes them faults)";
}

} // namespace

std::string report_text(const struct hunt_state *h)
{
	// --trace: the culprit, or that there is none, leads.
	std::string text = replay_text(h);
	text += "brivet-hunt: baseline: " + describe_end(&h->baseline, h->bound, nullptr) + "; " +
		signal_text(h->o.signal) + ", each run bounded at " + seconds_text(h->bound) + "\n";
	text += shard_text(h);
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
	// Its removal never leaves the directory's mount: the hunt did not
	// make what is mounted there, and leaves it, and the directories above.
	for (const std::string &path : h->left_mounted) {
		char escaped[escaped_size];
		escape_name(path.c_str(), escaped, sizeof escaped);
		text += std::string("left mounted in a run's directory, not removed: ") + escaped +
			"\n";
	}
	std::string summary;
	if (low == 0)
		summary = no_faults_text(h);
	else if (low == high)
		summary = "faults at " + std::to_string(low) + " us";
	else
		summary =
		    "faults from " + std::to_string(low) + " us to " + std::to_string(high) + " us";
	// Where they are not faults, the odd runs are named on the summary
	// line, which is read, not only above it.
	if (!h->o.time_is_fault && !odd_list.empty())
		summary += "; " + odd_summary(h, odd_list);
	text += summary + "\n";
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

int string_write(void *context, const char *bytes, size_t n)
{
	static_cast<std::string *>(context)->append(bytes, n);
	return 0;
}

// The run's wait status, as brivet-run would have it; -1 where the end was
// not seen (a hang, or a run that did not start).
int wait_status(const struct run_result &r)
{
	if (r.status >= 0)
		return W_EXITCODE(r.status, 0);
	if (r.signal != 0)
		return r.signal | (r.dumped ? WCOREFLAG : 0);
	return -1;
}

// What one of the shared writers wrote, read back; nothing can fail in a
// string but the writer itself, whose JSON would then not parse, and the
// schema test would see null where an object belongs.
json read_back(const std::string &text)
{
	json j = json::parse(text, nullptr, false);
	return j.is_discarded() ? json(nullptr) : j;
}

json status_json(const struct run_result &r)
{
	std::string text;
	const struct json_sink sink = {string_write, &text};
	(void)status_json_write(&sink, wait_status(r));
	return read_back(text);
}

// brivet-run --json's own object, from the same writer, with the request
// the run was made with: every field of it, named and meant as there.
json verdict_json(const struct hunt_state *h, const struct run_result &r)
{
	const struct run_request request = hunt_request(h, &r, nullptr);
	std::string text;
	const struct json_sink sink = {string_write, &text};
	(void)verdict_json_write(&sink, &request, &r.v, r.have_verdict, wait_status(r),
				 r.processes.data(), r.processes.size(),
				 r.trace_fields.empty() ? nullptr : r.trace_fields.c_str());
	return read_back(text);
}

json run_json(const struct hunt_state *h, const struct run_result &r)
{
	json j;
	if (!r.baseline) {
		j["index"] = r.index;
		j["usecs"] = r.usecs;
		j["run"] = r.run;
		j["outcome"] = outcome_name(r.what);
	}
	j["status"] = status_json(r);
	j["seconds"] = r.seconds;
	j["syscall"] = r.what == outcome::hang ? json(r.syscall) : json(nullptr);
	// What the terminal showed of a hang, each thread sampled: null where
	// there was none, or no /proc to read.
	const json samples = r.what == outcome::hang ? read_back(r.samples) : json(nullptr);
	j["samples"] = samples.is_array() ? samples : json(nullptr);
	if (!r.baseline) {
		j["sent"] = r.have_verdict ? json(r.v.sent) : json(nullptr);
		j["verdict"] = verdict_json(h, r);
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
		j["stdout_xxh64"] = hash;
		j["output_differs"] =
		    !r.baseline && h->compared ? json(r.differs != 0) : json(nullptr);
		if (r.differs)
			put_bytes(&j, "stdout", r.out_tail);
	}
	j["error"] = r.failure.empty() ? json(nullptr) : json(r.failure);
	if (r.check_status != -2) {
		json check;
		check["status"] = r.check_status >= 0 ? json(r.check_status) : json(nullptr);
		check["killed_by"] =
		    r.check_signal != 0 ? json(signal_text(r.check_signal)) : json(nullptr);
		put_bytes(&check, "stderr", r.check_err);
		j["check"] = check;
	}
	return j;
}

// The options that make a run what it is, beside those above: what a
// merge holds every shard to.
json options_json(const struct hunt_state *h)
{
	json j;
	j["all"] = h->o.all != 0;
	j["timeout"] = h->o.seconds > 0 ? json(h->o.seconds) : json(nullptr);
	const std::pair<const char *, const std::string *> texts[] = {
	    {"stdin", &h->o.stdin_path}, {"prepare", &h->o.prepare}, {"check", &h->o.check}};
	for (const auto &[key, text] : texts)
		if (text->empty())
			j[key] = nullptr;
		else
			put_bytes(&j, key, *text);
	j["compare"] = h->o.compare != 0;
	j["stdout_file"] = h->o.stdout_file != 0;
	j["odd_faster"] = h->o.odd_faster;
	j["odd_slower"] = h->o.odd_slower;
	j["time_is_fault"] = h->o.time_is_fault != 0;
	j["trace"] = h->o.trace != 0;
	return j;
}

} // namespace

namespace {

// An object's members, one a line at two spaces, as the document has them;
// the last without its comma where last.
std::string members(const json &object, bool last)
{
	std::string text;
	size_t left = object.size();
	for (const auto &item : object.items()) {
		left--;
		text += "  " + dumped(item.key()) + ": " + dumped(item.value()) +
			(last && left == 0 ? "\n" : ",\n");
	}
	return text;
}

} // namespace

// With --json-lines each piece is one complete object on a line of its
// own: the head's members, the baseline's, each run (the lines with
// usecs), the summary's; gathered, with the runs in an array, they are
// the --json document.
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
	json head;
	head["format"] = json_format;
	head["signal"] = signal_text(h->o.signal);
	head["command"] = command;
	if (!exact)
		head["command_base64"] = bytes;
	head["intervals"] = h->o.intervals;
	head["runs_per_interval"] = h->o.runs;
	head["jobs"] = h->o.jobs;
	head["preload"] = h->o.preload != 0;
	head["nowait"] = h->o.nowait != 0;
	head["options"] = options_json(h);
	head["shard"] = nullptr;
	if (h->o.shard_count > 0)
		head["shard"] = {{"index", h->o.shard_index}, {"count", h->o.shard_count}};
	head["merged"] = nullptr;
	if (h->merged > 0)
		head["merged"] = {{"shards", h->merged},
				  {"baselines_agree", h->baselines_agree != 0}};
	if (h->o.json_lines)
		return dumped(head) + "\n";
	return "{\n" + members(head, false);
}

std::string json_baseline(const struct hunt_state *h)
{
	json baseline;
	baseline["baseline"] = run_json(h, h->baseline);
	if (h->baseline2.done)
		baseline["baseline_again"] = run_json(h, h->baseline2);
	baseline["compared"] = h->compared != 0;
	if (h->o.json_lines)
		return dumped(baseline) + "\n";
	return members(baseline, false) + "  \"runs\": [";
}

std::string json_run(const struct hunt_state *h, const struct run_result &r, bool first)
{
	if (h->o.json_lines)
		return dumped(run_json(h, r)) + "\n";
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
	json odd = json::array();
	for (const struct odd_run &o : odd_runs(h))
		odd.push_back({{"usecs", o.r->usecs}, {"run", o.r->run}, {"why", o.why}});
	// A hunt stopped by a signal dies by it: the status a shell gives it.
	constexpr int signal_status_base = 128;
	const int status =
	    h->stop_signal != 0 ? signal_status_base + h->stop_signal : hunt_status(h);
	json tail;
	// --trace: the replays and the coverage, as replay.cpp writes them.
	const json replayed = json::parse("{" + replay_json(h).substr(1) + "}", nullptr, false);
	if (replayed.is_object())
		for (const auto &[key, value] : replayed.items())
			tail[key] = value;
	tail["bound"] = h->bound;
	tail["totals"] = totals;
	tail["faults"] = faults;
	tail["first_fault"] = first;
	tail["odd"] = odd;
	tail["stopped"] = h->stop_signal != 0 ? json(signal_text(h->stop_signal)) : json(nullptr);
	tail["error"] = h->failed ? json(h->failure) : json(nullptr);
	tail["status"] = status;
	if (h->o.json_lines)
		return dumped(tail) + "\n";
	return "\n  ],\n" + members(tail, true) + "}\n";
}
