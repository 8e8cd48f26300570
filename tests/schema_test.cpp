// SPDX-License-Identifier: ISC
// The published schemas against real documents: brivet-run --json in each
// of its modes and brivet-hunt --json, validated by python3-jsonschema, and
// each run's verdict in a hunt held to brivet-run's own keys and types.
#include "harness.h"

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string runner_path = RUNNER_PATH;
const std::string hunt_path = HUNT_PATH;
const std::string fixture = FIXTURE_PATH;
const std::string run_schema = SCHEMA_DIR "/brivet-run.schema.json";
const std::string hunt_schema = SCHEMA_DIR "/brivet-hunt.schema.json";
const std::string validator = VALIDATOR_PATH;
const std::string urg = std::to_string(SIGURG);

using json = nlohmann::json;
using argv_list = std::vector<std::string>;

struct finished {
	bool ended = false;
	int status = 0;
	std::string out;
	std::string err;
};

finished run_program(const std::string &path, const argv_list &argv, int timeout_ms)
{
	proc p = start_program(path, argv);
	finished f;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	f.out = read_fd(p.out, timeout_ms);
	f.err =
	    read_fd(p.err, static_cast<int>(std::max<int64_t>(deadline - now_usecs(), 0) / 1000));
	f.ended = wait_exit(p, 1000);
	f.status = p.status;
	return f;
}

json read_json(const std::string &path)
{
	std::ifstream in(path);
	return json::parse(in, nullptr, false);
}

void write_json(const std::string &path, const json &j)
{
	std::ofstream(path) << j.dump();
}

// A python3 that has jsonschema: the one on PATH, else Debian's; "" for
// none.
std::string python_with_jsonschema()
{
	const finished f = run_program(
	    "/bin/sh",
	    {"sh", "-c",
	     "for py in python3 /usr/bin/python3; do \"$py\" -c 'import jsonschema' 2>/dev/null "
	     "&& { command -v \"$py\"; exit 0; }; done; exit 1"},
	    20000);
	if (!f.ended || !WIFEXITED(f.status) || WEXITSTATUS(f.status) != 0 || f.out.empty())
		return "";
	return f.out.substr(0, f.out.find('\n'));
}

// Each document (run=FILE or hunt=FILE) against its schema: the
// validator's status, and its complaints.
finished validate(const std::string &python, const argv_list &documents)
{
	argv_list argv{python, validator, run_schema, hunt_schema};
	argv.insert(argv.end(), documents.begin(), documents.end());
	return run_program(python, argv, 30000);
}

#define SKIP_WITHOUT_VALIDATOR(python)                                                             \
	do {                                                                                       \
		if ((python).empty())                                                              \
			GTEST_SKIP() << "no python3 with jsonschema (Debian: apt-get install "     \
					"python3-jsonschema)";                                     \
	} while (0)

// Whatever outlives a command comes back here, and is ended with the test.
class schema : public testing::Test {
      protected:
	subreaper_guard reaper;
	temp_dir dir;
	std::string python = python_with_jsonschema();
};

using run_schema_test = schema;
using hunt_schema_test = schema;

// Each mode fills a different part of the verdict: the checks and a
// handler seen; -n, which waits for no handler; -c, the preload's fields;
// -a, the processes; STOP, its cycle's counts; a death by a signal, the
// status's other form; a command not found, no account at all. Each is
// valid, and handler_seen and preloaded say whether they were looked for.
TEST_F(run_schema_test, every_mode_writes_a_valid_verdict)
{
	SKIP_WITHOUT_VALIDATOR(python);
	ASSERT_FALSE(dir.path.empty());
	const argv_list catching = {fixture, "catch=" + urg, "await=12"};
	struct row {
		const char *what;
		argv_list args;
		json handler_seen;
		json preloaded;
	};
	std::vector<row> rows = {
	    {"plain", argv_list{"1ms", "URG"}, true, nullptr},
	    {"-n", argv_list{"-n", "1ms", "URG"}, nullptr, nullptr},
	    {"-a", argv_list{"-a", "1ms", "URG"}, true, nullptr},
	    {"STOP", argv_list{"1ms", "STOP", "sleep", "0.2"}, nullptr, nullptr},
	    {"signalled", argv_list{"1ms", "URG", fixture, "catch=" + urg, "await=12", "raise=15"},
	     true, nullptr},
	    {"not found", argv_list{"1ms", "URG", "/nonexistent/command"}, nullptr, nullptr},
	    {"--trace", argv_list{"--trace", "1ms", "URG"}, true, nullptr},
	};
	for (row &r : rows)
		if (r.args.back() == "URG")
			r.args.insert(r.args.end(), catching.begin(), catching.end());
#ifdef WITH_PRELOAD
	rows.push_back({"-c", argv_list{"-c", "1ms", "URG", "sleep", "0.2"}, true, true});
#endif
	argv_list documents;
	for (size_t i = 0; i < rows.size(); i++) {
		const std::string path = dir.path + "/" + std::to_string(i) + ".json";
		argv_list argv{"brivet-run", "-s", "--json", path};
		argv.insert(argv.end(), rows[i].args.begin(), rows[i].args.end());
		const finished f = run_program(runner_path, argv, 15000);
		ASSERT_TRUE(f.ended) << rows[i].what;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << rows[i].what << ": " << f.err;
		EXPECT_EQ(j["handler_seen"], rows[i].handler_seen) << rows[i].what << ": " << j;
		EXPECT_EQ(j["preloaded"], rows[i].preloaded) << rows[i].what << ": " << j;
		documents.push_back("run=" + path);
	}
	const finished v = validate(python, documents);
	ASSERT_TRUE(v.ended);
	EXPECT_EQ(describe_status(v.status), "exit 0") << v.out << v.err;
	EXPECT_EQ(v.out, "");
}

// The set of keys, and each value's JSON type where neither side is null.
void expect_same_shape(const json &hunt, const json &run, const std::string &what)
{
	std::set<std::string> hunt_keys;
	std::set<std::string> run_keys;
	for (const auto &item : hunt.items())
		hunt_keys.insert(item.key());
	for (const auto &item : run.items())
		run_keys.insert(item.key());
	EXPECT_EQ(hunt_keys, run_keys) << what;
	for (const std::string &key : run_keys) {
		if (hunt.contains(key) && !hunt[key].is_null() && !run[key].is_null()) {
			EXPECT_EQ(hunt[key].type_name(), std::string(run[key].type_name()))
			    << what << ": " << key;
		}
	}
}

// A hunt's document is valid, with --check's object, -a's processes and
// -n, a run ended by a signal, whose status says which, a shard's and a
// merge's; each run's verdict has brivet-run's keys and types for the same
// command and options, as brivet-run wrote them itself. And the schemas
// refuse what they do not name: a field added to a verdict, or one
// dropped from brivet-run's.
TEST_F(hunt_schema_test, hunt_is_valid_and_its_verdicts_are_brivet_runs)
{
	SKIP_WITHOUT_VALIDATOR(python);
	ASSERT_FALSE(dir.path.empty());
	// Each ends in its own time, as the baseline without signals must;
	// the shell ends itself by SIGTERM once it has caught SIGURG.
	const argv_list sound{fixture, "catch=" + urg, "sleep=200"};
	const argv_list dies{"sh", "-c", "trap 'trap - TERM; kill -TERM $$' URG; sleep 0.2 & wait"};
	const struct {
		const char *what;
		argv_list hunt_options;
		argv_list run_options;
		const argv_list &command;
		json handler_seen;
		const char *died_by;
	} rows[] = {
	    {"--check", {"--check", "true"}, {}, sound, true, nullptr},
	    {"-a -n", {"-a", "-n"}, {"-a", "-n"}, sound, nullptr, nullptr},
	    {"a signal", {}, {}, dies, true, "SIGTERM"},
	    {"--shard", {"--shard", "1/1", "--prepare", "true"}, {}, sound, true, nullptr},
	};
	argv_list documents;
	for (size_t i = 0; i < std::size(rows); i++) {
		const std::string hunt_file = dir.path + "/hunt" + std::to_string(i) + ".json";
		const std::string run_file = dir.path + "/run" + std::to_string(i) + ".json";
		argv_list hunt{"brivet-hunt", "-q", "-i", "1000", "-r", "1", "--json", hunt_file};
		hunt.insert(hunt.end(), rows[i].hunt_options.begin(), rows[i].hunt_options.end());
		hunt.push_back("URG");
		hunt.insert(hunt.end(), rows[i].command.begin(), rows[i].command.end());
		argv_list run{"brivet-run", "-s", "--json", run_file};
		run.insert(run.end(), rows[i].run_options.begin(), rows[i].run_options.end());
		run.insert(run.end(), {"1000", "URG"});
		run.insert(run.end(), rows[i].command.begin(), rows[i].command.end());
		const finished h = run_program(hunt_path, hunt, 30000);
		// Its status is not the point: a busy machine may leave a run
		// untested, and the document must be valid all the same.
		ASSERT_TRUE(h.ended) << rows[i].what << ": " << h.err;
		const finished r = run_program(runner_path, run, 15000);
		ASSERT_TRUE(r.ended) << rows[i].what;
		const json hunt_json = read_json(hunt_file);
		const json run_json = read_json(run_file);
		ASSERT_TRUE(hunt_json.is_object() && run_json.is_object()) << rows[i].what;
		ASSERT_EQ(hunt_json["runs"].size(), 1U) << rows[i].what;
		const json &verdict = hunt_json["runs"][0]["verdict"];
		expect_same_shape(verdict, run_json, rows[i].what);
		EXPECT_EQ(verdict["handler_seen"], rows[i].handler_seen) << rows[i].what;
		EXPECT_EQ(verdict["format"], hunt_json["format"]) << rows[i].what;
		EXPECT_EQ(verdict["status"], hunt_json["runs"][0]["status"]) << rows[i].what;
		ASSERT_TRUE(verdict["status"].is_object()) << verdict;
		if (rows[i].died_by != nullptr) {
			EXPECT_EQ(verdict["status"]["signal"], rows[i].died_by) << verdict;
			EXPECT_EQ(verdict["status"]["signal_number"], SIGTERM) << verdict;
			EXPECT_EQ(hunt_json["runs"][0]["outcome"], "signal") << verdict;
		} else {
			EXPECT_EQ(verdict["status"]["exit"], 0) << verdict;
		}
		documents.push_back("hunt=" + hunt_file);
		documents.push_back("run=" + run_file);
	}
	// A merge's document too, of the shard above.
	const std::string merged = dir.path + "/merged.json";
	const finished m = run_program(
	    hunt_path, {"brivet-hunt", "--json", merged, "--merge", dir.path + "/hunt3.json"},
	    15000);
	ASSERT_TRUE(m.ended) << m.err;
	ASSERT_TRUE(read_json(merged).is_object()) << m.err;
	EXPECT_EQ(read_json(merged)["merged"]["shards"], 1);
	documents.push_back("hunt=" + merged);
	const finished v = validate(python, documents);
	ASSERT_TRUE(v.ended);
	EXPECT_EQ(describe_status(v.status), "exit 0") << v.out << v.err;
	EXPECT_EQ(v.out, "");

	json added = read_json(dir.path + "/hunt0.json");
	added["runs"][0]["verdict"]["added"] = 0;
	write_json(dir.path + "/added.json", added);
	json dropped = read_json(dir.path + "/run0.json");
	dropped.erase("untested_reason");
	write_json(dir.path + "/dropped.json", dropped);
	const finished refused = validate(
	    python, {"hunt=" + dir.path + "/added.json", "run=" + dir.path + "/dropped.json"});
	ASSERT_TRUE(refused.ended);
	EXPECT_EQ(describe_status(refused.status), "exit 1") << refused.err;
	EXPECT_NE(refused.out.find("/runs/0/verdict: Additional properties"), std::string::npos)
	    << refused.out;
	EXPECT_NE(refused.out.find("'untested_reason' is a required property"), std::string::npos)
	    << refused.out;
}

// A hang's document holds what was sampled of its threads, valid: here a
// baseline that sleeps past its bound, in its call with its arguments.
TEST_F(hunt_schema_test, hang_samples_are_valid)
{
	SKIP_WITHOUT_VALIDATOR(python);
	ASSERT_FALSE(dir.path.empty());
	const std::string file = dir.path + "/hang.json";
	const finished h = run_program(
	    hunt_path, {"brivet-hunt", "-q", "-t", "1", "--json", file, "URG", "sleep", "10"},
	    20000);
	ASSERT_TRUE(h.ended) << h.err;
	EXPECT_EQ(describe_status(h.status), "exit 2") << h.err;
	const json j = read_json(file);
	ASSERT_TRUE(j.is_object()) << h.err;
	const json &samples = j["baseline"]["samples"];
	ASSERT_TRUE(samples.is_array() && !samples.empty()) << j["baseline"].dump();
	EXPECT_EQ(samples[0]["name"], "sleep") << samples.dump();
	ASSERT_FALSE(samples[0]["args"].empty()) << samples.dump();
	EXPECT_EQ(samples[0]["args"][0]["call"], j["baseline"]["syscall"]) << samples.dump();
	const finished valid = validate(python, {"hunt=" + file});
	ASSERT_TRUE(valid.ended);
	EXPECT_EQ(describe_status(valid.status), "exit 0") << valid.out << valid.err;
}

// --json-lines: the lines, gathered (each run's into the runs, the others'
// members into one object), are the --json document, valid.
TEST_F(hunt_schema_test, json_lines_gather_into_a_valid_document)
{
	SKIP_WITHOUT_VALIDATOR(python);
	ASSERT_FALSE(dir.path.empty());
	const std::string file = dir.path + "/h.jsonl";
	const finished h =
	    run_program(hunt_path,
			{"brivet-hunt", "-q", "-i", "1000,2000", "-r", "1", "--json-lines", file,
			 "URG", fixture, "catch=" + urg, "sleep=50"},
			30000);
	ASSERT_TRUE(h.ended) << h.err;
	EXPECT_EQ(describe_status(h.status), "exit 0") << h.out << h.err;
	json document = json::object();
	json runs = json::array();
	std::ifstream in(file);
	size_t lines = 0;
	for (std::string line; std::getline(in, line); lines++) {
		const json j = json::parse(line, nullptr, false);
		ASSERT_TRUE(j.is_object()) << line;
		if (j.contains("usecs"))
			runs.push_back(j);
		else
			document.update(j);
	}
	EXPECT_EQ(lines, 5U);
	EXPECT_EQ(runs.size(), 2U);
	document["runs"] = runs;
	write_json(dir.path + "/gathered.json", document);
	const finished valid = validate(python, {"hunt=" + dir.path + "/gathered.json"});
	ASSERT_TRUE(valid.ended);
	EXPECT_EQ(describe_status(valid.status), "exit 0") << valid.out << valid.err;
}

} // namespace
