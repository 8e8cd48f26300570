// SPDX-License-Identifier: ISC
// A hunt split across machines: --shard's lines in the report, and --merge,
// which reads the shards' JSON back into one hunt's state, so that its
// report, JSON and status come from the same code as a whole hunt's.
#include "hunt.h"
#include "json.h"
#include "options.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

// A shard's JSON, parsed, and which shard it is. The documents are kept
// apart, in a vector that no longer grows.
struct shard_file {
	std::string path;
	const json *j = nullptr;
	int index = 0;
	int count = 0;
};

std::string named(const std::string &text)
{
	char escaped[escaped_size];
	escape_name(text.c_str(), escaped, sizeof escaped);
	return std::string("'") + escaped + "'";
}

// A refusal: one line, and the status of a hunt not made whole.
int refuse(const std::string &line)
{
	(void)write_all(STDERR_FILENO, "brivet-hunt: " + line + "\n");
	return status_not_hunted;
}

std::string shard_name(const struct shard_file &s)
{
	return "shard " + std::to_string(s.index) + " of " + std::to_string(s.count);
}

int read_file(const std::string &path, std::string *text)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	constexpr size_t chunk = 65536;
	std::string buffer(chunk, '\0');
	for (;;) {
		const ssize_t n = read(fd, buffer.data(), buffer.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			const int error = errno;
			close(fd);
			errno = error;
			return n == 0 ? 0 : -1;
		}
		text->append(buffer, 0, static_cast<size_t>(n));
	}
}

std::string base64_decoded(const std::string &text)
{
	std::string bytes;
	uint32_t bits = 0;
	int held = 0;
	for (const char c : text) {
		const char *digits =
		    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		const char *at = c == '\0' ? nullptr : strchr(digits, c);
		if (at == nullptr)
			break;
		constexpr int digit_bits = 6;
		constexpr int byte_bits = 8;
		bits = (bits << digit_bits) | static_cast<uint32_t>(at - digits);
		held += digit_bits;
		if (held >= byte_bits) {
			held -= byte_bits;
			constexpr uint32_t byte_mask = 0xff;
			bytes += static_cast<char>((bits >> held) & byte_mask);
		}
	}
	return bytes;
}

// j's field key, null where j is no object or has none; each of a type
// asked for, or the value for none. A file that is not what brivet-hunt
// wrote is refused or read as far as it goes, never a fault of this one.
json field(const json &j, const std::string &key)
{
	if (!j.is_object())
		return nullptr;
	const auto at = j.find(key);
	return at == j.end() ? json(nullptr) : *at;
}

bool flag_of(const json &j, const char *key, bool none)
{
	const json f = field(j, key);
	return f.is_boolean() ? f.get<bool>() : none;
}

double real_of(const json &j, const char *key, double none)
{
	const json f = field(j, key);
	return f.is_number() ? f.get<double>() : none;
}

std::string text_of(const json &j, const std::string &key, const char *none)
{
	const json f = field(j, key);
	return f.is_string() ? f.get<std::string>() : none;
}

int64_t number_of(const json &j, const char *key, int64_t none)
{
	const json f = field(j, key);
	return f.is_number_integer() ? f.get<int64_t>() : none;
}

uint64_t count_of(const json &j, const char *key)
{
	const json f = field(j, key);
	return f.is_number_unsigned() ? f.get<uint64_t>() : 0;
}

// A field of bytes: exactly, from its _base64 sibling where it has one.
std::string bytes_of(const json &j, const std::string &key)
{
	const json exact = field(j, key + "_base64");
	if (exact.is_string())
		return base64_decoded(exact.get<std::string>());
	return text_of(j, key, "");
}

// The signalling child's record, as far as brivet-run --json's object
// gives it back: what the table and the untested lines need.
struct verdict verdict_of(const json &v)
{
	struct verdict out {};
	out.size = sizeof out;
	out.signalling = field(v, "handler_seen") != json(false) ? 1 : 0;
	out.checked = flag_of(v, "checked", false) ? 1 : 0;
	out.sent = count_of(v, "sent");
	out.failed = count_of(v, "failed");
	out.first_error = static_cast<int>(number_of(v, "first_errno", 0));
	out.checks = count_of(v, "checks");
	out.blocked = count_of(v, "blocked");
	out.ran_usecs = number_of(v, "ran_usecs", -1);
	out.first_usecs = number_of(v, "first_delay_usecs", -1);
	out.preloaded = flag_of(v, "preloaded", false) ? 1 : 0;
	out.handled = number_of(v, "handled", -1);
	const std::string program = bytes_of(v, "program");
	memcpy(out.name, program.data(), std::min(program.size(), sizeof out.name - 1));
	out.uncaught = count_of(v, "not_caught");
	out.discarded = count_of(v, "discarded");
	out.uninterruptible = count_of(v, "uninterruptible");
	out.sleeping = count_of(v, "blocked_in_call");
	out.interrupted = number_of(v, "interrupted", -1);
	const json handler = field(v, "handler");
	out.handler = handler == json("brivet") ? handler_preloaded
		      : handler == json("own")  ? handler_own
						: handler_unknown;
	out.median_usecs = number_of(v, "median_spacing_usecs", -1);
	out.stop.overran = count_of(v, "stop_overran");
	out.stop.left_alone = count_of(v, "stop_left_alone");
	out.stop.sleeping = count_of(v, "stop_in_call");
	out.stop.median_usecs = number_of(v, "stop_median_usecs", -1);
	out.stop.parent_told = count_of(v, "stop_parent_told");
	const json processes = field(v, "processes");
	out.all = processes.is_array() ? 1 : 0;
	out.processes = out.all ? static_cast<uint32_t>(processes.size()) : 0;
	out.reached = static_cast<uint32_t>(count_of(v, "processes_reached"));
	out.beyond = static_cast<uint32_t>(count_of(v, "processes_not_followed"));
	out.others = static_cast<uint32_t>(count_of(v, "other_processes"));
	return out;
}

// A run, or a baseline, back from its object.
struct run_result run_of(const json &j, bool baseline)
{
	struct run_result r;
	r.baseline = baseline;
	r.done = 1;
	if (!baseline) {
		r.index = static_cast<size_t>(number_of(j, "index", 0));
		r.usecs = static_cast<uint32_t>(number_of(j, "usecs", 0));
		r.run = static_cast<int>(number_of(j, "run", 0));
		const std::string what = text_of(j, "outcome", "");
		for (const outcome kind : {outcome::pass, outcome::fail, outcome::signal,
					   outcome::hang, outcome::untested})
			if (what == outcome_name(kind))
				r.what = kind;
	}
	const json status = field(j, "status");
	if (status.is_object()) {
		r.status = static_cast<int>(number_of(status, "exit", -1));
		r.signal = static_cast<int>(number_of(status, "signal_number", 0));
		r.dumped = flag_of(status, "core_dumped", false) ? 1 : 0;
	}
	r.seconds = real_of(j, "seconds", 0);
	r.syscall = text_of(j, "syscall", "");
	r.err_tail = bytes_of(j, "stderr");
	r.err_bytes = count_of(j, "stderr_bytes");
	r.out_bytes = count_of(j, "stdout_bytes");
	constexpr int hex = 16;
	r.out_hash = strtoull(text_of(j, "stdout_xxh64", "0").c_str(), nullptr, hex);
	r.differs = flag_of(j, "output_differs", false) ? 1 : 0;
	r.out_tail = bytes_of(j, "stdout");
	r.failure =
	    j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
	const json check = field(j, "check");
	if (check.is_object()) {
		r.check_status = static_cast<int>(number_of(check, "status", -1));
		if (field(check, "killed_by").is_string())
			r.check_signal = signal_from_text(text_of(check, "killed_by", "").c_str());
		r.check_err = bytes_of(check, "stderr");
	}
	if (!baseline && !field(j, "sent").is_null()) {
		r.have_verdict = 1;
		r.v = verdict_of(field(j, "verdict"));
	}
	return r;
}

// A baseline that exited 0, in its bound, with a check that passed: the
// only one a hunt holds runs to.
bool baseline_passed(const json &b)
{
	if (field(field(b, "status"), "exit") != json(0))
		return false;
	if (!field(b, "check").is_null() && field(field(b, "check"), "status") != json(0))
		return false;
	return field(b, "error").is_null();
}

// What the merge reads of a hunt, of the types brivet-hunt writes.
bool hunt_readable(const json &j)
{
	const json command = field(j, "command");
	const json intervals = field(j, "intervals");
	if (signal_from_text(text_of(j, "signal", "").c_str()) == 0 || !command.is_array() ||
	    command.empty() || !intervals.is_array() || intervals.empty() ||
	    number_of(j, "runs_per_interval", 0) < 1 || !field(j, "runs").is_array() ||
	    !field(j, "baseline").is_object())
		return false;
	const json exact = field(j, "command_base64");
	for (const json &list : {command, exact})
		for (const json &arg : list.is_array() ? list : json::array())
			if (!arg.is_string())
				return false;
	for (const json &usecs : intervals)
		if (!usecs.is_number_unsigned())
			return false;
	const json runs = field(j, "runs");
	return std::all_of(runs.begin(), runs.end(),
			   [](const json &run) { return run.is_object(); });
}

// The file at path, as *doc, when it is a whole shard's JSON; else the
// refusal's line.
std::string read_shard(const std::string &path, json *doc, struct shard_file *s)
{
	s->path = path;
	std::string text;
	if (read_file(path, &text) != 0)
		return named(path) + ": " + strerror(errno);
	*doc = json::parse(text, nullptr, false);
	s->j = doc;
	if (doc->is_discarded() || !doc->is_object() || !doc->contains("status"))
		return named(path) + ": not whole brivet-hunt JSON (a hunt killed by SIGKILL "
				     "leaves its JSON unfinished)";
	if (field(*doc, "format") != json(json_format))
		return named(path) + ": JSON of another format than this brivet-hunt's (" +
		       std::to_string(json_format) + ")";
	if (!hunt_readable(*doc))
		return named(path) + ": not brivet-hunt JSON";
	const json shard = field(*doc, "shard");
	if (!shard.is_object())
		return named(path) + ": not a shard: its hunt ran without --shard";
	s->index = static_cast<int>(number_of(shard, "index", 0));
	s->count = static_cast<int>(number_of(shard, "count", 0));
	if (s->count < 1 || s->index < 1 || s->index > s->count)
		return named(path) + ": its shard is not I of N";
	if (!baseline_passed(field(*doc, "baseline")) ||
	    (doc->contains("baseline_again") && !baseline_passed(field(*doc, "baseline_again"))))
		return named(path) + ": " + shard_name(*s) +
		       ": its baseline did not pass, so its runs did not run";
	return "";
}

// What must be the same in every shard of one hunt, each by the option
// that sets it.
const std::pair<const char *, const char *> identity[] = {{"signal", "the signal"},
							  {"command", "the command"},
							  {"command_base64", "the command"},
							  {"intervals", "the intervals (-i)"},
							  {"runs_per_interval", "the runs (-r)"},
							  {"preload", "-c"},
							  {"nowait", "-n"}};
const std::pair<const char *, const char *> option_names[] = {{"all", "-a"},
							      {"timeout", "-t"},
							      {"stdin", "--stdin"},
							      {"stdin_base64", "--stdin"},
							      {"prepare", "--prepare"},
							      {"prepare_base64", "--prepare"},
							      {"check", "--check"},
							      {"check_base64", "--check"},
							      {"compare", "--no-compare"},
							      {"stdout_file", "--stdout-file"},
							      {"odd_faster", "--odd-faster"},
							      {"odd_slower", "--odd-slower"},
							      {"time_is_fault", "--time-is-fault"},
							      {"trace", "--trace"}};

// What differs between the hunts of two shards' JSON, "" when nothing.
std::string hunt_difference(const struct shard_file &a, const struct shard_file &b)
{
	for (const auto &[key, name] : identity)
		if (field(*a.j, key) != field(*b.j, key))
			return name;
	const json a_options = field(*a.j, "options");
	const json b_options = field(*b.j, "options");
	for (const auto &[key, name] : option_names)
		if (field(a_options, key) != field(b_options, key))
			return name;
	if (a.count != b.count)
		return "the number of shards";
	return "";
}

// The shards' baselines, each held to the first's: the report says where
// they disagree, since each shard held its runs to its own.
std::string baseline_notes(const std::vector<struct shard_file> &shards, int *agree)
{
	std::string notes;
	const struct shard_file &first = shards.front();
	const json a = field(*first.j, "baseline");
	const bool compared = flag_of(*first.j, "compared", false);
	for (const struct shard_file &s : shards) {
		if (&s == &first)
			continue;
		const json b = field(*s.j, "baseline");
		if (field(a, "stdout_bytes") != field(b, "stdout_bytes") ||
		    field(a, "stdout_xxh64") != field(b, "stdout_xxh64")) {
			notes += "baselines differ: " + shard_name(s) + "'s output was " +
				 field(b, "stdout_bytes").dump() + " bytes (xxh64 " +
				 text_of(b, "stdout_xxh64", "-") + "), " + shard_name(first) +
				 "'s " + field(a, "stdout_bytes").dump() + " (xxh64 " +
				 text_of(a, "stdout_xxh64", "-") +
				 "); each shard held its runs to its own\n";
			*agree = 0;
		}
		if (compared != flag_of(*s.j, "compared", false)) {
			notes += "baselines differ: " + shard_name(compared ? s : first) +
				 "'s output varied without signals, and its runs' were not "
				 "compared\n";
			*agree = 0;
		}
	}
	return notes;
}

// The hunt's options, from the first shard: the others are the same.
void options_of(const json &j, struct options *o, std::vector<std::string> *args)
{
	const json exact = field(j, "command_base64");
	for (const json &arg : exact.is_array() ? exact : field(j, "command"))
		args->push_back(exact.is_array() ? base64_decoded(arg.get<std::string>())
						 : arg.get<std::string>());
	o->signal = signal_from_text(text_of(j, "signal", "").c_str());
	o->intervals.clear();
	for (const json &usecs : field(j, "intervals"))
		o->intervals.push_back(usecs.get<uint32_t>());
	o->runs = static_cast<int>(number_of(j, "runs_per_interval", 1));
	o->jobs = static_cast<int>(number_of(j, "jobs", 1));
	o->preload = flag_of(j, "preload", false) ? 1 : 0;
	o->nowait = flag_of(j, "nowait", false) ? 1 : 0;
	const json options = field(j, "options");
	o->all = flag_of(options, "all", false) ? 1 : 0;
	o->seconds = real_of(options, "timeout", 0);
	o->stdin_path = bytes_of(options, "stdin");
	o->prepare = bytes_of(options, "prepare");
	o->check = bytes_of(options, "check");
	o->compare = flag_of(options, "compare", true) ? 1 : 0;
	o->stdout_file = flag_of(options, "stdout_file", false) ? 1 : 0;
	o->odd_faster = real_of(options, "odd_faster", odd_faster_default);
	o->odd_slower = real_of(options, "odd_slower", odd_slower_default);
	o->time_is_fault = flag_of(options, "time_is_fault", false) ? 1 : 0;
	o->trace = flag_of(options, "trace", false) ? 1 : 0;
	o->shard_index = 0;
	o->shard_count = 0;
}

// Every run of a shard is its own by the rule that shared them out, and
// the one its index names: else the file is not what --shard wrote.
std::string runs_of(const struct shard_file &s, const struct options &o,
		    std::vector<std::pair<struct run_result, std::string>> *runs)
{
	const size_t per = static_cast<size_t>(o.runs);
	const size_t total = o.intervals.size() * per;
	std::set<size_t> seen;
	for (const json &run : field(*s.j, "runs")) {
		struct run_result r = run_of(run, false);
		const bool own =
		    number_of(run, "index", -1) >= 0 && r.index < total &&
		    r.index % static_cast<size_t>(s.count) == static_cast<size_t>(s.index - 1) &&
		    r.usecs == o.intervals[r.index / per] &&
		    r.run == static_cast<int>(r.index % per) + 1 && seen.insert(r.index).second;
		if (!own)
			return named(s.path) + ": a run that is not " + shard_name(s) +
			       "'s: " + field(run, "usecs").dump() + " us, run " +
			       field(run, "run").dump();
		runs->emplace_back(std::move(r),
				   run.dump(-1, ' ', false, json::error_handler_t::replace));
	}
	return "";
}

// Every file a shard of one hunt, each shard once, and none missing; else
// the refusal's line. docs holds the documents shards point into.
std::string read_shards(char **paths, std::vector<json> *docs,
			std::vector<struct shard_file> *shards)
{
	size_t n = 0;
	while (paths[n] != nullptr)
		n++;
	docs->assign(n, nullptr);
	for (size_t i = 0; i < n; i++) {
		struct shard_file s;
		std::string refusal = read_shard(paths[i], &(*docs)[i], &s);
		if (!refusal.empty())
			return refusal;
		for (const struct shard_file &other : *shards) {
			const std::string what = hunt_difference(other, s);
			if (!what.empty())
				return named(s.path) + " and " + named(other.path) +
				       " are shards of different hunts: they differ in " + what;
			if (other.index == s.index)
				return named(s.path) + ": " + shard_name(s) + " again, as " +
				       named(other.path);
		}
		shards->push_back(std::move(s));
	}
	std::sort(shards->begin(), shards->end(),
		  [](const struct shard_file &a, const struct shard_file &b) {
			  return a.index < b.index;
		  });
	// Each index once, from 1 to count: those absent are missing.
	std::vector<std::string> missing;
	const int count = shards->front().count;
	size_t at = 0;
	for (int i = 1; i <= count; i++)
		if (at < shards->size() && (*shards)[at].index == i)
			at++;
		else
			missing.push_back(std::to_string(i));
	if (missing.empty())
		return "";
	std::string list;
	for (const std::string &i : missing)
		list += (list.empty() ? "" : ", ") + i;
	return (missing.size() == 1 ? "shard " : "shards ") + list + " of " +
	       std::to_string(count) + (missing.size() == 1 ? " is" : " are") +
	       " missing: a merge needs every shard's JSON";
}

// The runs of every shard, in the whole hunt's order, and what the shards
// say of how they ended. The refusal's line, or "".
std::string gather(struct hunt_state *h, const std::vector<struct shard_file> &shards)
{
	std::vector<std::pair<struct run_result, std::string>> runs;
	for (const struct shard_file &s : shards) {
		std::string refusal = runs_of(s, h->o, &runs);
		if (!refusal.empty())
			return refusal;
		h->bound = std::max(h->bound, real_of(*s.j, "bound", 0));
		h->stopped = h->stopped || !field(*s.j, "stopped").is_null() ? 1 : 0;
		if (field(*s.j, "error").is_string() && !h->failed) {
			h->failed = 1;
			h->failure = text_of(*s.j, "error", "");
		}
		h->compared = h->compared || flag_of(*s.j, "compared", false) ? 1 : 0;
	}
	std::sort(runs.begin(), runs.end(),
		  [](const auto &a, const auto &b) { return a.first.index < b.first.index; });
	h->runs.reserve(runs.size());
	h->merged_json.reserve(runs.size());
	for (auto &[r, text] : runs) {
		h->runs.push_back(std::move(r));
		h->merged_json.push_back(std::move(text));
	}
	return "";
}

} // namespace

std::string shard_text(const struct hunt_state *h)
{
	if (h->merged > 0)
		return "merged from " + std::to_string(h->merged) + " shards\n" + h->merge_notes;
	if (h->o.shard_count == 0)
		return "";
	const size_t total = h->o.intervals.size() * static_cast<size_t>(h->o.runs);
	const std::string name =
	    "shard " + std::to_string(h->o.shard_index) + " of " + std::to_string(h->o.shard_count);
	if (h->runs.empty())
		return name + ": none of the hunt's " + std::to_string(total) +
		       " runs, fewer than its shards\n";
	return name + ": " + std::to_string(h->runs.size()) + " of the hunt's " +
	       std::to_string(total) + " runs; --merge its shards' JSON for the whole hunt\n";
}

int merge_shards(struct hunt_state *h)
{
	std::vector<json> docs;
	std::vector<struct shard_file> shards;
	const std::string refusal = read_shards(h->o.command, &docs, &shards);
	if (!refusal.empty())
		return refuse(refusal);
	// The strings the command's arguments point into, while the report
	// and the JSON are made.
	std::vector<std::string> args;
	options_of(*shards.front().j, &h->o, &args);
	std::vector<char *> argv;
	argv.reserve(args.size() + 1);
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	h->o.command = argv.data();
	if (h->o.preload)
		h->library = "(preloaded)";
	const std::string wrong = gather(h, shards);
	if (!wrong.empty())
		return refuse(wrong);
	const json &first = *shards.front().j;
	h->baseline = run_of(field(first, "baseline"), true);
	if (first.contains("baseline_again"))
		h->baseline2 = run_of(field(first, "baseline_again"), true);
	h->merged = static_cast<int>(shards.size());
	h->merge_notes = baseline_notes(shards, &h->baselines_agree);

	if (open_json(h) != 0)
		return status_not_hunted;
	json_write(h, json_baseline(h));
	for (size_t i = 0; i < h->merged_json.size(); i++)
		json_write(h, (i == 0 ? "\n    " : ",\n    ") + h->merged_json[i]);
	report_write(h, report_text(h));
	close_json(h);
	return hunt_status(h);
}
