// SPDX-License-Identifier: ISC
// --trace: once a hunt has found a fault, each site its traced runs at
// the first failing interval cut short is replayed alone, the most cut
// short first: a few runs with brivet-run --only's aim at it. A site whose
// replays all fail is a culprit; one whose replays all pass is sound there.
#include "hunt.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

bool is_fault(outcome what)
{
	return what == outcome::fail || what == outcome::signal || what == outcome::hang;
}

// A run's trace fields as an object; null where it had none.
json trace_of(const struct run_result &r)
{
	if (r.trace_fields.empty())
		return nullptr;
	// Appended piece by piece: g++ 12 warns falsely of overlap (-Wrestrict)
	// on a chain of + here.
	std::string text = "{";
	text.append(r.trace_fields, 1).append("}");
	json j = json::parse(text, nullptr, false);
	return j.is_object() ? j : json(nullptr);
}

using site_key = std::tuple<std::string, std::string, std::string, int>;

site_key key_of(const json &site)
{
	return {site.value("call", ""), site.value("function", ""),
		site["file"].is_string() ? site["file"].get<std::string>() : "",
		site["line"].is_number() ? site["line"].get<int>() : 0};
}

// The site as people read it: "read in parse_header+0x1c (reader.c:57)".
std::string site_where(const std::string &call, const std::string &function,
		       const std::string &file, int line, const char *how)
{
	std::string text = call + how + function;
	if (line > 0)
		text.append(" (").append(file).append(":").append(std::to_string(line)).append(")");
	return text;
}

std::string site_name(const std::string &call, const std::string &function, const std::string &file,
		      int line)
{
	return site_where(call, function, file, line, " cut short in ");
}

std::string site_name(const struct site_replay &s)
{
	return site_name(s.call, s.function, s.file, s.line);
}

// What --only is given: the line where there is one, which names the call
// alone, else the function and offset.
std::string only_text(const std::string &function, const std::string &file, int line)
{
	return line > 0 ? file + ":" + std::to_string(line) : function;
}

int count_if_fault(const struct site_replay &s)
{
	return static_cast<int>(std::ranges::count_if(
	    s.runs, [](const struct run_result &r) { return r.done && is_fault(r.what); }));
}

// A replay's run that cut short a call at the site.
bool met(const struct run_result &r)
{
	return r.have_verdict && r.v.aimed_cut > 0;
}

std::string verdict_word(site_verdict v)
{
	switch (v) {
	case site_verdict::culprit:
		return "culprit";
	case site_verdict::sound:
		return "sound";
	case site_verdict::mixed:
		return "mixed";
	case site_verdict::not_met:
		return "not_met";
	case site_verdict::undone:
		return "undone";
	}
	return "undone";
}

// "fails 3 of 3 runs alone", "passes 3 of 3 alone", ...
std::string verdict_text(const struct site_replay &s)
{
	const int n = static_cast<int>(s.runs.size());
	const int failed = count_if_fault(s);
	switch (replay_verdict(s)) {
	case site_verdict::culprit:
		// A restart loop's culprit hangs its runs.
		return (std::ranges::all_of(
			    s.runs,
			    [](const struct run_result &r) { return r.what == outcome::hang; })
			    ? "hangs "
			    : "fails ") +
		       std::to_string(failed) + " of " + std::to_string(n) + " runs alone";
	case site_verdict::sound:
		return "passes " + std::to_string(n) + " of " + std::to_string(n) + " alone";
	case site_verdict::mixed:
		return "fails " + std::to_string(failed) + " of " + std::to_string(n) +
		       " runs alone, not every one";
	case site_verdict::not_met:
		return "never cut short in its replays (untested there)";
	case site_verdict::undone:
		break;
	}
	return "not replayed whole";
}

} // namespace

site_verdict replay_verdict(const struct site_replay &s)
{
	if (s.runs.empty() ||
	    !std::ranges::all_of(s.runs, [](const struct run_result &r) { return r.done != 0; }))
		return site_verdict::undone;
	const int faults = count_if_fault(s);
	const bool all_met = std::ranges::all_of(s.runs, met);
	// A fault with no call cut short at the site is none of the site's.
	if (faults == static_cast<int>(s.runs.size()) && all_met)
		return site_verdict::culprit;
	if (std::ranges::all_of(s.runs,
				[](const struct run_result &r) { return r.what == outcome::pass; }))
		return site_verdict::sound;
	if (std::ranges::none_of(s.runs, met))
		return site_verdict::not_met;
	return site_verdict::mixed;
}

void replay_sites(struct hunt_state *h)
{
	if (!h->o.trace || !h->o.replay || h->o.all || h->stopped || h->failed)
		return;
	// The first interval, in the order given, with a fault.
	for (const uint32_t usecs : h->o.intervals)
		if (h->replay_usecs == 0 &&
		    std::ranges::any_of(h->runs, [usecs](const struct run_result &r) {
			    return r.done && r.usecs == usecs && is_fault(r.what);
		    }))
			h->replay_usecs = usecs;
	if (h->replay_usecs == 0)
		return;
	// Its traced runs' sites, by the calls cut short at each.
	std::map<site_key, uint64_t> cut;
	for (const struct run_result &r : h->runs) {
		if (!r.done || r.usecs != h->replay_usecs)
			continue;
		const json trace = trace_of(r);
		if (trace.is_object() && trace["sites"].is_array())
			for (const json &site : trace["sites"])
				cut[key_of(site)] += site.value("cut", uint64_t{0});
	}
	std::vector<std::pair<site_key, uint64_t>> order(cut.begin(), cut.end());
	std::ranges::stable_sort(order,
				 [](const auto &a, const auto &b) { return a.second > b.second; });
	if (order.size() > static_cast<size_t>(h->o.sites))
		order.resize(static_cast<size_t>(h->o.sites));
	h->replays.resize(order.size());
	for (size_t i = 0; i < order.size(); i++) {
		struct site_replay &s = h->replays[i];
		std::tie(s.call, s.function, s.file, s.line) = order[i].first;
		s.cut = order[i].second;
		s.only = only_text(s.function, s.file, s.line);
		s.runs.resize(static_cast<size_t>(h->o.replays));
		for (size_t n = 0; n < s.runs.size(); n++) {
			s.runs[n].usecs = h->replay_usecs;
			s.runs[n].run = static_cast<int>(n) + 1;
			s.runs[n].only = s.only;
		}
	}
	// Site by site, so that a stop leaves the first sites whole.
	for (size_t i = 0; i < h->replays.size() && !h->stopped && !h->failed; i++) {
		std::vector<struct run_result *> todo;
		for (struct run_result &r : h->replays[i].runs)
			todo.push_back(&r);
		h->phase = "replaying site " + std::to_string(i + 1) + " of " +
			   std::to_string(h->replays.size()) + ": ";
		run_some(h, todo);
	}
	h->phase.clear();
}

std::string replay_text(const struct hunt_state *h)
{
	if (h->o.trace && h->o.replay && h->o.all && hunt_status(h) == status_fault)
		return "sites not replayed alone: --only aims at one process's threads, and -a "
		       "signals the whole tree\n";
	// A fault with no call cut short at a site: nothing to blame.
	if (h->replay_usecs != 0 && h->replays.empty())
		return "no single site fails alone: the traced runs at " +
		       std::to_string(h->replay_usecs) + " us cut short no call at a site\n";
	if (h->replays.empty())
		return "";
	const struct site_replay *culprit = nullptr;
	int sound = 0;
	for (const struct site_replay &s : h->replays) {
		const site_verdict v = replay_verdict(s);
		if (v == site_verdict::culprit && culprit == nullptr)
			culprit = &s;
		sound += v == site_verdict::sound ? 1 : 0;
	}
	std::string text;
	if (culprit != nullptr) {
		const int others = sound;
		text += "the fault: " + site_name(*culprit) + " " + verdict_text(*culprit) + "; " +
			std::to_string(others) +
			(others == 1 ? " other site passes" : " other sites pass") + " alone\n  " +
			reproduce_line(h, culprit->runs.front()) + "\n";
	} else {
		text += "no single site fails alone: " + std::to_string(h->replays.size()) +
			(h->replays.size() == 1 ? " site" : " sites") + " replayed at " +
			std::to_string(h->replay_usecs) +
			" us; the fault needs more than one, or none\n";
	}
	for (const struct site_replay &s : h->replays)
		if (&s != culprit)
			text += "  " + site_name(s) + ", cut short " + std::to_string(s.cut) +
				" times: " + verdict_text(s) + "\n";
	return text;
}

namespace {

// Every site the traced runs saw a thread asleep at, and those where they
// cut a call short.
void coverage_of(const struct hunt_state *h, std::set<site_key> *blocked,
		 std::set<site_key> *interrupted)
{
	for (const struct run_result &r : h->runs) {
		const json trace = trace_of(r);
		if (!trace.is_object())
			continue;
		for (const char *member : {"sites", "blocked_sites"})
			if (trace[member].is_array())
				for (const json &site : trace[member])
					(member[0] == 's' ? interrupted : blocked)
					    ->insert(key_of(site));
	}
	// A site cut short was blocked there too, seen by a look or not.
	blocked->insert(interrupted->begin(), interrupted->end());
}

std::vector<site_key> never_cut(const std::set<site_key> &blocked,
				const std::set<site_key> &interrupted)
{
	std::vector<site_key> never;
	std::ranges::set_difference(blocked, interrupted, std::back_inserter(never));
	return never;
}

json key_json(const site_key &k)
{
	return {{"call", std::get<0>(k)},
		{"function", std::get<1>(k)},
		{"file", std::get<3>(k) > 0 ? json(std::get<2>(k)) : json(nullptr)},
		{"line", std::get<3>(k) > 0 ? json(std::get<3>(k)) : json(nullptr)}};
}

} // namespace

std::string coverage_text(const struct hunt_state *h)
{
	if (!h->o.trace)
		return "";
	std::set<site_key> blocked;
	std::set<site_key> interrupted;
	coverage_of(h, &blocked, &interrupted);
	std::string text = "coverage: the traced runs saw threads asleep in calls at " +
			   std::to_string(blocked.size()) +
			   (blocked.size() == 1 ? " site" : " distinct sites") +
			   " and cut short calls at " + std::to_string(interrupted.size()) + "\n";
	const std::vector<site_key> never = never_cut(blocked, interrupted);
	constexpr size_t shown = 10;
	for (size_t i = 0; i < never.size() && i < shown; i++) {
		const auto &[call, function, file, line] = never[i];
		text += "  never cut short, so not tested: " +
			site_where(call, function, file, line, " in ") + "\n";
	}
	if (never.size() > shown)
		text += "  and " + std::to_string(never.size() - shown) + " more never cut short\n";
	return text;
}

namespace {

json replay_run_json(const struct run_result &r)
{
	json one;
	one["run"] = r.run;
	one["outcome"] = r.done ? json(outcome_name(r.what)) : json(nullptr);
	one["status"] = r.status >= 0 ? json(r.status) : json(nullptr);
	one["seconds"] = r.seconds;
	one["cut_at_site"] = r.have_verdict ? json(r.v.aimed_cut) : json(nullptr);
	one["sent"] = r.have_verdict ? json(r.v.sent) : json(nullptr);
	const json trace = trace_of(r);
	one["aim"] = trace.is_object() && trace.contains("aim") ? trace["aim"] : json(nullptr);
	return one;
}

} // namespace

std::string replay_json(const struct hunt_state *h)
{
	json replays = json::array();
	for (const struct site_replay &s : h->replays) {
		json runs = json::array();
		for (const struct run_result &r : s.runs)
			runs.push_back(replay_run_json(r));
		json site;
		site["call"] = s.call;
		site["function"] = s.function;
		site["file"] = s.line > 0 ? json(s.file) : json(nullptr);
		site["line"] = s.line > 0 ? json(s.line) : json(nullptr);
		site["cut"] = s.cut;
		site["only"] = s.only;
		site["outcome"] = verdict_word(replay_verdict(s));
		site["reproduce"] =
		    s.runs.empty() ? json(nullptr) : json(reproduce_line(h, s.runs.front()));
		site["runs"] = runs;
		replays.push_back(site);
	}
	json replay = nullptr;
	if (h->replay_usecs != 0)
		replay = {{"usecs", h->replay_usecs}, {"sites", replays}};
	std::string text =
	    ",\n  \"replay\": " + replay.dump(-1, ' ', false, json::error_handler_t::replace);
	if (!h->o.trace)
		return text + ",\n  \"coverage\": null";
	std::set<site_key> blocked;
	std::set<site_key> interrupted;
	coverage_of(h, &blocked, &interrupted);
	json never = json::array();
	for (const site_key &k : never_cut(blocked, interrupted))
		never.push_back(key_json(k));
	const json coverage = {
	    {"blocked", blocked.size()}, {"cut", interrupted.size()}, {"never_cut", never}};
	return text + ",\n  \"coverage\": " +
	       coverage.dump(-1, ' ', false, json::error_handler_t::replace);
}
