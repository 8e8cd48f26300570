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

// A shard's JSON, read and parsed.
struct shard_file {
	std::string path;
	json j;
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

// A field of bytes: exactly, from its _base64 sibling where it has one.
std::string bytes_of(const json &j, const std::string &key)
{
	if (j.contains(key + "_base64") && j[key + "_base64"].is_string())
		return base64_decoded(j[key + "_base64"].get<std::string>());
	return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

int64_t number_of(const json &j, const char *key, int64_t none)
{
	return j.contains(key) && j[key].is_number() ? j[key].get<int64_t>() : none;
}

uint64_t count_of(const json &j, const char *key)
{
	return j.contains(key) && j[key].is_number_unsigned() ? j[key].get<uint64_t>() : 0;
}

// The signalling child's record, as far as brivet-run --json's object
// gives it back: what the table and the untested lines need.
struct verdict verdict_of(const json &v)
{
	struct verdict out {};
	out.size = sizeof out;
	out.signalling = v.value("handler_seen", json(true)) != json(false) ? 1 : 0;
	out.checked = v.value("checked", false) ? 1 : 0;
	out.sent = count_of(v, "sent");
	out.failed = count_of(v, "failed");
	out.first_error = static_cast<int>(number_of(v, "first_errno", 0));
	out.checks = count_of(v, "checks");
	out.blocked = count_of(v, "blocked");
	out.ran_usecs = number_of(v, "ran_usecs", -1);
	out.first_usecs = number_of(v, "first_delay_usecs", -1);
	out.preloaded = v.value("preloaded", json(false)) == json(true) ? 1 : 0;
	out.handled = number_of(v, "handled", -1);
	const std::string program = bytes_of(v, "program");
	memcpy(out.name, program.data(), std::min(program.size(), sizeof out.name - 1));
	out.uncaught = count_of(v, "not_caught");
	out.discarded = count_of(v, "discarded");
	out.uninterruptible = count_of(v, "uninterruptible");
	out.sleeping = count_of(v, "blocked_in_call");
	out.interrupted = number_of(v, "interrupted", -1);
	const json handler = v.value("handler", json(nullptr));
	out.handler = handler == json("brivet") ? handler_preloaded
		      : handler == json("own")  ? handler_own
						: handler_unknown;
	out.median_usecs = number_of(v, "median_spacing_usecs", -1);
	out.stop.overran = count_of(v, "stop_overran");
	out.stop.left_alone = count_of(v, "stop_left_alone");
	out.stop.sleeping = count_of(v, "stop_in_call");
	out.stop.median_usecs = number_of(v, "stop_median_usecs", -1);
	out.stop.parent_told = count_of(v, "stop_parent_told");
	out.all = v.contains("processes") && v["processes"].is_array() ? 1 : 0;
	out.processes = out.all ? static_cast<uint32_t>(v["processes"].size()) : 0;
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
		const std::string what = j.value("outcome", "");
		for (const outcome kind : {outcome::pass, outcome::fail, outcome::signal,
					   outcome::hang, outcome::untested})
			if (what == outcome_name(kind))
				r.what = kind;
	}
	const json status = j.value("status", json(nullptr));
	if (status.is_object()) {
		r.status = static_cast<int>(number_of(status, "exit", -1));
		r.signal = static_cast<int>(number_of(status, "signal_number", 0));
		r.dumped = status.value("core_dumped", false) ? 1 : 0;
	}
	r.seconds = j.value("seconds", 0.0);
	r.syscall = j.contains("syscall") && j["syscall"].is_string()
			? j["syscall"].get<std::string>()
			: "";
	r.err_tail = bytes_of(j, "stderr");
	r.err_bytes = count_of(j, "stderr_bytes");
	r.out_bytes = count_of(j, "stdout_bytes");
	constexpr int hex = 16;
	r.out_hash = strtoull(j.value("stdout_xxh64", "0").c_str(), nullptr, hex);
	r.differs = j.value("output_differs", json(false)) == json(true) ? 1 : 0;
	r.out_tail = bytes_of(j, "stdout");
	r.failure =
	    j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
	if (j.contains("check") && j["check"].is_object()) {
		const json &check = j["check"];
		r.check_status = static_cast<int>(number_of(check, "status", -1));
		if (check.contains("killed_by") && check["killed_by"].is_string())
			r.check_signal =
			    signal_from_text(check["killed_by"].get<std::string>().c_str());
		r.check_err = bytes_of(check, "stderr");
	}
	if (!baseline && j.contains("verdict") && j.contains("sent") && !j["sent"].is_null()) {
		r.have_verdict = 1;
		r.v = verdict_of(j["verdict"]);
	}
	return r;
}

// A baseline that exited 0, in its bound, with a check that passed: the
// only one a hunt holds runs to.
bool baseline_passed(const json &b)
{
	const json status = b.value("status", json(nullptr));
	if (!status.is_object() || status.value("exit", json(nullptr)) != json(0))
		return false;
	if (b.contains("check") && b["check"].value("status", json(nullptr)) != json(0))
		return false;
	return b.value("error", json(nullptr)).is_null();
}

// A file that is a whole shard's JSON, or the refusal's line.
std::string read_shard(const std::string &path, struct shard_file *s)
{
	s->path = path;
	std::string text;
	if (read_file(path, &text) != 0)
		return named(path) + ": " + strerror(errno);
	s->j = json::parse(text, nullptr, false);
	if (s->j.is_discarded() || !s->j.is_object() || !s->j.contains("status"))
		return named(path) + ": not whole brivet-hunt JSON (a hunt killed by SIGKILL "
				     "leaves its JSON unfinished)";
	if (s->j.value("format", json(nullptr)) != json(json_format))
		return named(path) + ": JSON of another format than this brivet-hunt's (" +
		       std::to_string(json_format) + ")";
	const json shard = s->j.value("shard", json(nullptr));
	if (!shard.is_object())
		return named(path) + ": not a shard: its hunt ran without --shard";
	s->index = static_cast<int>(number_of(shard, "index", 0));
	s->count = static_cast<int>(number_of(shard, "count", 0));
	if (s->count < 1 || s->index < 1 || s->index > s->count)
		return named(path) + ": its shard is not I of N";
	if (!baseline_passed(s->j.value("baseline", json(nullptr))) ||
	    (s->j.contains("baseline_again") && !baseline_passed(s->j["baseline_again"])))
		return named(path) + ": " + shard_name(*s) +
		       ": its baseline did not pass, so its runs did not run";
	return "";
}

// What must be the same in every shard of one hunt, each by the option
// that sets it.
const std::pair<const char *, const char *> identity[] = {{"signal", "signal"},
							  {"command", "command"},
							  {"command_base64", "command"},
							  {"intervals", "intervals (-i)"},
							  {"runs_per_interval", "runs (-r)"},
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
							      {"time_is_fault", "--time-is-fault"}};

// What differs between the hunts of two shards' JSON, "" when nothing.
std::string hunt_difference(const struct shard_file &a, const struct shard_file &b)
{
	const json none = nullptr;
	for (const auto &[key, name] : identity)
		if (a.j.value(key, none) != b.j.value(key, none))
			return name;
	const json a_options = a.j.value("options", json::object());
	const json b_options = b.j.value("options", json::object());
	for (const auto &[key, name] : option_names)
		if (a_options.value(key, none) != b_options.value(key, none))
			return name;
	if (a.count != b.count)
		return "number of shards";
	return "";
}

// The shards' baselines, each held to the first's: the report says where
// they disagree, since each shard held its runs to its own.
std::string baseline_notes(const std::vector<struct shard_file> &shards, int *agree)
{
	std::string notes;
	const struct shard_file &first = shards.front();
	const json none = nullptr;
	for (const struct shard_file &s : shards) {
		if (&s == &first)
			continue;
		const json &a = first.j["baseline"];
		const json &b = s.j["baseline"];
		if (a.value("stdout_bytes", none) != b.value("stdout_bytes", none) ||
		    a.value("stdout_xxh64", none) != b.value("stdout_xxh64", none)) {
			notes += "baselines differ: " + shard_name(s) + "'s output was " +
				 b.value("stdout_bytes", json(0)).dump() + " bytes (xxh64 " +
				 b.value("stdout_xxh64", "-") + "), " + shard_name(first) + "'s " +
				 a.value("stdout_bytes", json(0)).dump() + " (xxh64 " +
				 a.value("stdout_xxh64", "-") +
				 "); each shard held its runs to its own\n";
			*agree = 0;
		}
		if (a.value("status", none) != b.value("status", none)) {
			notes += "baselines differ: " + shard_name(s) + "'s status was " +
				 b.value("status", none).dump() + "\n";
			*agree = 0;
		}
		if (first.j.value("compared", false) != s.j.value("compared", false)) {
			const struct shard_file &varied =
			    first.j.value("compared", false) ? s : first;
			notes += "baselines differ: " + shard_name(varied) +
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
	const char *key = j.contains("command_base64") ? "command_base64" : "command";
	for (const json &arg : j[key])
		args->push_back(key[7] == '\0' ? arg.get<std::string>()
					       : base64_decoded(arg.get<std::string>()));
	o->signal = signal_from_text(j.value("signal", "").c_str());
	o->intervals = j.value("intervals", std::vector<uint32_t>{});
	o->runs = j.value("runs_per_interval", 1);
	o->jobs = j.value("jobs", 1);
	o->preload = j.value("preload", false) ? 1 : 0;
	o->nowait = j.value("nowait", false) ? 1 : 0;
	const json options = j.value("options", json::object());
	o->all = options.value("all", false) ? 1 : 0;
	o->seconds =
	    options.value("timeout", json(0)).is_number() ? options["timeout"].get<double>() : 0;
	o->stdin_path = bytes_of(options, "stdin");
	o->prepare = bytes_of(options, "prepare");
	o->check = bytes_of(options, "check");
	o->compare = options.value("compare", true) ? 1 : 0;
	o->stdout_file = options.value("stdout_file", false) ? 1 : 0;
	o->odd_faster = options.value("odd_faster", odd_faster_default);
	o->odd_slower = options.value("odd_slower", odd_slower_default);
	o->time_is_fault = options.value("time_is_fault", false) ? 1 : 0;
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
	for (const json &run : s.j.value("runs", json::array())) {
		struct run_result r = run_of(run, false);
		const bool own =
		    run.contains("index") && r.index < total &&
		    r.index % static_cast<size_t>(s.count) == static_cast<size_t>(s.index - 1) &&
		    r.usecs == o.intervals[r.index / per] &&
		    r.run == static_cast<int>(r.index % per) + 1 && seen.insert(r.index).second;
		if (!own)
			return named(s.path) + ": a run that is not " + shard_name(s) +
			       "'s: " + run.value("usecs", json(nullptr)).dump() + " us, run " +
			       run.value("run", json(nullptr)).dump();
		runs->emplace_back(std::move(r),
				   run.dump(-1, ' ', false, json::error_handler_t::replace));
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
	std::vector<struct shard_file> shards;
	for (char **path = h->o.command; *path != nullptr; path++) {
		struct shard_file s;
		const std::string refusal = read_shard(*path, &s);
		if (!refusal.empty())
			return refuse(refusal);
		for (const struct shard_file &other : shards) {
			const std::string what = hunt_difference(other, s);
			if (!what.empty())
				return refuse(named(s.path) + " and " + named(other.path) +
					      " are shards of different hunts: their " + what +
					      " differ");
			if (other.index == s.index)
				return refuse(named(s.path) + ": " + shard_name(s) + " again, as " +
					      named(other.path));
		}
		shards.push_back(std::move(s));
	}
	std::sort(shards.begin(), shards.end(),
		  [](const struct shard_file &a, const struct shard_file &b) {
			  return a.index < b.index;
		  });
	const int count = shards.front().count;
	if (shards.size() != static_cast<size_t>(count)) {
		std::string missing;
		size_t at = 0;
		for (int i = 1; i <= count; i++) {
			if (at < shards.size() && shards[at].index == i) {
				at++;
				continue;
			}
			missing += (missing.empty() ? "" : ", ") + std::to_string(i);
		}
		const bool one = missing.find(',') == std::string::npos;
		return refuse((one ? "shard " : "shards ") + missing + " of " +
			      std::to_string(count) + (one ? " is" : " are") +
			      " missing: a merge needs every shard's JSON");
	}

	// The strings the command's arguments point into, while the report
	// and the JSON are made.
	std::vector<std::string> args;
	options_of(shards.front().j, &h->o, &args);
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	h->o.command = argv.data();
	if (h->o.preload)
		h->library = "(preloaded)";

	std::vector<std::pair<struct run_result, std::string>> runs;
	for (const struct shard_file &s : shards) {
		const std::string refusal = runs_of(s, h->o, &runs);
		if (!refusal.empty())
			return refuse(refusal);
		h->bound = std::max(h->bound, s.j.value("bound", 0.0));
		if (!s.j.value("stopped", json(nullptr)).is_null())
			h->stopped = 1;
		const json error = s.j.value("error", json(nullptr));
		if (error.is_string() && !h->failed) {
			h->failed = 1;
			h->failure = error.get<std::string>();
		}
		h->compared = h->compared || s.j.value("compared", false);
	}
	std::sort(runs.begin(), runs.end(),
		  [](const auto &a, const auto &b) { return a.first.index < b.first.index; });
	for (auto &[r, text] : runs) {
		h->runs.push_back(std::move(r));
		h->merged_json.push_back(std::move(text));
	}
	const json &first = shards.front().j;
	h->baseline = run_of(first["baseline"], true);
	if (first.contains("baseline_again"))
		h->baseline2 = run_of(first["baseline_again"], true);
	h->merged = count;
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
