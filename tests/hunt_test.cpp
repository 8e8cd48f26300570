// SPDX-License-Identifier: ISC
// Drives brivet-hunt from a real parent, this test process, against small
// commands whose faults are known: a sleep restarted with its remainder
// (examples/nanosleep_remainder.cpp), a read that takes EINTR for an error
// and a tree that hangs (fixtures/hunt_command.cpp), and brivet-run's own
// fixture command for sound ones.
#include "harness.h"
#include "sleep_ms.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string hunt = HUNT_PATH;
const std::string fixture = FIXTURE_PATH;
const std::string hunt_command = HUNT_COMMAND_PATH;
const std::string remainder = REMAINDER_PATH;
const std::string urg = std::to_string(SIGURG);
// The hunts run with their own brivet-run first on PATH, as where both are
// installed, so that their lines name it bare; one test takes it away.
const std::string build_dir = std::filesystem::path(hunt).parent_path();
const int brivet_run_on_path = setenv(
    "PATH", (build_dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

json read_json(const std::string &path)
{
	std::ifstream in(path);
	return json::parse(in, nullptr, false);
}

// The counts at usecs in --json's totals, as the table's columns give
// them: runs, pass, fail, signal, hang, untested; empty where no row is
// for usecs. Read with value(), as a const json's [] of a missing key is
// undefined.
std::vector<int> outcomes_at(const json &j, unsigned usecs)
{
	if (!j.is_object())
		return {};
	for (const json &row : j.value("totals", json::array()))
		if (row.value("usecs", 0U) == usecs) {
			std::vector<int> counts;
			for (const char *key :
			     {"runs", "pass", "fail", "signal", "hang", "untested"})
				counts.push_back(row.value(key, -1));
			return counts;
		}
	return {};
}

// A run's status, as brivet-run --json gives it, for a command that exited.
json exited(int status)
{
	return {{"exit", status},
		{"signal", nullptr},
		{"signal_number", nullptr},
		{"core_dumped", false}};
}

// The cell under heading in the table's row for usecs, "" when there is
// none; the row must have a cell for every heading.
std::string table_cell(const std::string &out, unsigned usecs, const std::string &heading)
{
	std::istringstream lines(out);
	std::vector<std::string> headings;
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::vector<std::string> cells;
		for (std::string word; words >> word;)
			cells.push_back(word);
		if (!cells.empty() && cells[0] == "usecs")
			headings = cells;
		else if (!headings.empty() && cells.size() == headings.size() &&
			 cells[0] == std::to_string(usecs))
			for (size_t i = 0; i < cells.size(); i++)
				if (headings[i] == heading)
					return cells[i];
	}
	return "";
}

class hunt_test : public process {};

// Users of no account, each for one test alone: a process limit counts
// every process of its user, and nobody's are shared with other tests.
constexpr uid_t limited_uid = 1999990001;
constexpr uid_t other_uid = 1999990002;

// "10,11,...": count intervals, each once.
std::string many_intervals(int count)
{
	std::string list;
	for (int i = 0; i < count; i++)
		list.append(i == 0 ? "" : ",").append(std::to_string(10 + i));
	return list;
}

TEST_F(hunt_test, usage_errors)
{
	const struct {
		argv_list args;
		std::string line;
	} cases[] = {
	    {{}, "brivet-hunt: signal and command are missing"},
	    {{"URG"}, "brivet-hunt: command is missing"},
	    {{"USR3", "true"}, "brivet-hunt: 'USR3': no such signal"},
	    // An interval where brivet-run has it, before the signal.
	    {{"100", "URG", "true"},
	     "brivet-hunt: '100': no such signal; intervals are given with -i"},
	    {{"10ms,1000", "URG", "true"},
	     "brivet-hunt: '10ms,1000': no such signal; intervals are given with -i"},
	    {{"5s", "URG", "true"}, "brivet-hunt: '5s': no such signal"},
	    {{"KILL", "true"}, "brivet-hunt: 'KILL': cannot be caught"},
	    {{"-x", "URG", "true"}, "brivet-hunt: '-x': unknown option"},
	    {{"-cx", "URG", "true"}, "brivet-hunt: '-x': unknown option"},
	    {{"--jsn", "f", "URG", "true"}, "brivet-hunt: '--jsn': unknown option"},
	    {{"-r"}, "brivet-hunt: '-r': needs a value"},
	    {{"-r", "0", "URG", "true"}, "brivet-hunt: '0': runs must be 1 to 10000"},
	    {{"-r", "10001", "URG", "true"}, "brivet-hunt: '10001': runs must be 1 to 10000"},
	    {{"-r", "+3", "URG", "true"}, "brivet-hunt: '+3': runs must be 1 to 10000"},
	    {{"-j", "0", "URG", "true"}, "brivet-hunt: '0': jobs must be 1 to 64"},
	    {{"-t", "0", "URG", "true"},
	     "brivet-hunt: '0': seconds must be a positive decimal number, at most 86400"},
	    {{"-t", "1.", "URG", "true"},
	     "brivet-hunt: '1.': seconds must be a positive decimal number, at most 86400"},
	    {{"-t", "1e3", "URG", "true"},
	     "brivet-hunt: '1e3': seconds must be a positive decimal number, at most 86400"},
	    {{"-i", "10,5", "URG", "true"},
	     "brivet-hunt: '5': usecs must be a whole number from 10us to 1s, with no unit "
	     "(microseconds) or us, ms or s: 100, 100us, 10ms, 1s"},
	    {{"-i", "10,,20", "URG", "true"},
	     "brivet-hunt: '': usecs must be a whole number from 10us to 1s, with no unit "
	     "(microseconds) or us, ms or s: 100, 100us, 10ms, 1s"},
	    {{"-i", "2s", "URG", "true"},
	     "brivet-hunt: '2s': usecs must be a whole number from 10us to 1s, with no unit "
	     "(microseconds) or us, ms or s: 100, 100us, 10ms, 1s"},
	    {{"--json", "", "URG", "true"}, "brivet-hunt: --json needs a file name"},
	    {{"--odd-faster", "1", "URG", "true"},
	     "brivet-hunt: '1': a factor must be a decimal number above 1"},
	    {{"-i", "10,20,10", "URG", "true"}, "brivet-hunt: '10': 10 us is in the list twice"},
	    {{"-i", "1ms,1000", "URG", "true"},
	     "brivet-hunt: '1000': 1000 us is in the list twice"},
	    {{"-r", "10000", "-i", many_intervals(11), "URG", "true"},
	     "brivet-hunt: 11 intervals of 10000 runs: at most 100000 runs in all"},
	    {{"-i", many_intervals(1001), "URG", "true"},
	     "brivet-hunt: -i: at most 1000 intervals"},
	    {{"-n", "STOP", "true"},
	     "brivet-hunt: 'STOP': a stop-and-continue cycle waits for no handler; drop -n"},
	    // The long forms, each shown by the check it is held to.
	    {{"--no-w", "STOP", "true"},
	     "brivet-hunt: 'STOP': a stop-and-continue cycle waits for no handler; drop -n"},
	    {{"--all", "--preload", "STOP", "true"},
	     "brivet-hunt: 'STOP': no handler changes a stop; drop -c"},
	    {{"--runs=0", "URG", "true"}, "brivet-hunt: '0': runs must be 1 to 10000"},
	    {{"--ru", "0", "URG", "true"}, "brivet-hunt: '0': runs must be 1 to 10000"},
	    {{"--jobs=65", "URG", "true"}, "brivet-hunt: '65': jobs must be 1 to 64"},
	    {{"--timeout", "0", "URG", "true"},
	     "brivet-hunt: '0': seconds must be a positive decimal number, at most 86400"},
	    {{"--int=5", "URG", "true"},
	     "brivet-hunt: '5': usecs must be a whole number from 10us to 1s, with no unit "
	     "(microseconds) or us, ms or s: 100, 100us, 10ms, 1s"},
	    {{"--quiet", "--", "KILL", "true"}, "brivet-hunt: 'KILL': cannot be caught"},
	    {{"-q", "--json=", "URG", "true"}, "brivet-hunt: --json needs a file name"},
	    {{"--json-lines", "", "URG", "true"}, "brivet-hunt: --json-lines needs a file name"},
	    {{"--json", "a", "--json-lines", "b", "URG", "true"},
	     "brivet-hunt: --json and --json-lines: give one of them"},
	    {{"--runs"}, "brivet-hunt: '--runs': needs a value"},
	    {{"--no", "URG", "true"},
	     "brivet-hunt: '--no': ambiguous option (--no-wait, --no-compare, --no-replay)"},
	    {{"--quiet=1", "URG", "true"}, "brivet-hunt: '--quiet': takes no value"},
	    {{"--shard", "0/3", "URG", "true"},
	     "brivet-hunt: '0/3': a shard is I/N, I from 1 to N: 1/4 to 4/4 for four"},
	    {{"--shard", "4/3", "URG", "true"},
	     "brivet-hunt: '4/3': a shard is I/N, I from 1 to N: 1/4 to 4/4 for four"},
	    {{"--shard=3", "URG", "true"},
	     "brivet-hunt: '3': a shard is I/N, I from 1 to N: 1/4 to 4/4 for four"},
	    {{"--shard", "1/", "URG", "true"},
	     "brivet-hunt: '1/': a shard is I/N, I from 1 to N: 1/4 to 4/4 for four"},
	    {{"--merge"}, "brivet-hunt: --merge needs the shards' JSON files"},
	    {{"-r", "2", "--merge", "a.json"},
	     "brivet-hunt: '-r': --merge takes only -q and --json; the rest comes from the "
	     "shards"},
	    {{"--merge", "--shard", "1/2", "a.json"},
	     "brivet-hunt: '--shard': --merge takes only -q and --json; the rest comes from "
	     "the shards"},
	    {{"--sites", "2", "URG", "true"},
	     "brivet-hunt: --sites replays the sites a trace names; add --trace"},
	    {{"--trace", "--replays", "0", "URG", "true"},
	     "brivet-hunt: '0': replays must be 1 to 100"},
	};
	for (const auto &c : cases) {
		const outcome o = run_hunt(c.args, 5000);
		SCOPED_TRACE(c.line);
		EXPECT_EQ(exit_code(o), 2);
		EXPECT_EQ(o.err, c.line + "\nTry 'brivet-hunt --help' for more information.\n");
		EXPECT_EQ(o.out, "");
	}
}

// A hunt whose outcome each interval decides: at 10 and 20 us every run
// catches a signal within its 50 ms and fails (caught-status exits 1), at
// 1 s every run ends before the first and is untested.
argv_list by_interval_hunt(const argv_list &options)
{
	return argv_list{"-q", "-i", "10,20,1000000", "-r", "2"} + options +
	       argv_list{"URG", fixture, "catch=" + urg, "sleep=50", "caught-status"};
}

// --json's totals without the odd runs, which time decides, not the
// interval.
json totals_but_odd(const json &j)
{
	json totals = j["totals"];
	for (json &row : totals)
		row.erase("odd");
	return totals;
}

// Each shard runs its share, every run of the whole hunt in exactly one
// shard, for N of 1, of a few, and greater than the runs; and their merge
// is the whole hunt: its status, its range of faults, its table, its first
// fault and its runs, in the whole hunt's order, whatever the order the
// files are given in.
TEST_F(hunt_test, shards_share_the_runs_and_merge_to_the_whole_hunt)
{
	temp_dir dir;
	const std::string whole_file = dir.path + "/whole.json";
	const outcome whole = run_hunt(by_interval_hunt({"--json", whole_file}), 30000);
	ASSERT_EQ(exit_code(whole), 1) << whole.out << whole.err;
	const json w = read_json(whole_file);
	ASSERT_TRUE(w.is_object());
	ASSERT_EQ(w["runs"].size(), 6U);
	EXPECT_EQ(w["faults"], json::parse(R"({"from": 10, "to": 20})"));
	std::multiset<std::pair<unsigned, int>> all;
	for (size_t i = 0; i < w["runs"].size(); i++) {
		EXPECT_EQ(w["runs"][i]["index"], i);
		all.insert({w["runs"][i]["usecs"].get<unsigned>(), w["runs"][i]["run"].get<int>()});
	}
	EXPECT_TRUE(w["shard"].is_null());
	EXPECT_NE(whole.out.find("\nfaults from 10 us to 20 us\n"), std::string::npos) << whole.out;

	for (const int n : {1, 2, 4, 7}) {
		SCOPED_TRACE("N = " + std::to_string(n));
		std::multiset<std::pair<unsigned, int>> shared;
		argv_list files;
		for (int i = 1; i <= n; i++) {
			const std::string file = dir.path + "/s" + std::to_string(i) + "of" +
						 std::to_string(n) + ".json";
			const std::string shard = std::to_string(i) + "/" + std::to_string(n);
			const outcome o =
			    run_hunt(by_interval_hunt({"--shard", shard, "--json", file}), 30000);
			const json j = read_json(file);
			ASSERT_TRUE(j.is_object()) << shard << o.err;
			EXPECT_EQ(j["shard"], json({{"index", i}, {"count", n}}));
			// The baseline runs in every shard.
			EXPECT_EQ(j["baseline"]["status"], exited(0));
			// Its status is its own share's: a fault, else runs only
			// untested, else none at all.
			bool fault = false;
			bool untested = false;
			for (const json &r : j["runs"]) {
				EXPECT_EQ(r["index"].get<int>() % n, i - 1) << r.dump();
				shared.insert({r["usecs"].get<unsigned>(), r["run"].get<int>()});
				fault = fault || r["outcome"] == "fail";
				untested = untested || r["outcome"] == "untested";
			}
			EXPECT_EQ(exit_code(o), fault ? 1 : untested ? 2 : 0) << shard << o.out;
			if (j["runs"].empty()) {
				EXPECT_NE(o.out.find("\nshard 7 of 7: none of the hunt's 6 runs, "
						     "fewer than its shards\n"),
					  std::string::npos)
				    << o.out;
			}
			files.insert(files.begin(), file);
		}
		EXPECT_EQ(shared, all);

		const std::string merged_file = dir.path + "/merged" + std::to_string(n) + ".json";
		const outcome m =
		    run_hunt(argv_list{"--json", merged_file, "--merge"} + files, 10000);
		EXPECT_EQ(exit_code(m), 1) << m.out << m.err;
		const json j = read_json(merged_file);
		ASSERT_TRUE(j.is_object()) << m.err;
		EXPECT_EQ(j["status"], 1);
		EXPECT_EQ(j["merged"], json({{"shards", n}, {"baselines_agree", true}}));
		EXPECT_EQ(j["faults"], w["faults"]);
		EXPECT_EQ(totals_but_odd(j), totals_but_odd(w));
		EXPECT_EQ(j["first_fault"], w["first_fault"]);
		ASSERT_EQ(j["runs"].size(), w["runs"].size());
		for (size_t i = 0; i < j["runs"].size(); i++)
			for (const char *key : {"index", "usecs", "run", "outcome", "reproduce"})
				EXPECT_EQ(j["runs"][i][key], w["runs"][i][key]) << key;
		EXPECT_NE(m.out.find("\nmerged from " + std::to_string(n) + " shards\n"),
			  std::string::npos)
		    << m.out;
		EXPECT_NE(m.out.find("\nfaults from 10 us to 20 us\n"), std::string::npos) << m.out;
		for (const unsigned usecs : {10U, 20U, 1000000U})
			for (const char *heading : {"runs", "pass", "fail", "untested"})
				EXPECT_EQ(table_cell(m.out, usecs, heading),
					  table_cell(whole.out, usecs, heading))
				    << usecs << " " << heading;
		// The untested runs' line comes from their verdicts, read back.
		EXPECT_NE(m.out.find("\nfirst untested: 1000000 us, run 1: brivet-run: sent no "
				     "signal: "),
			  std::string::npos)
		    << m.out;
	}
}

// A merge needs every shard of one hunt once: shards of different hunts,
// a shard twice, one missing, a whole hunt's JSON and a file cut short
// are each refused with a line and status 2, and nothing is reported.
TEST_F(hunt_test, merge_refuses_what_is_not_one_hunt_whole)
{
	temp_dir dir;
	const auto shard = [&dir](const std::string &name, const argv_list &options) {
		std::string file = dir.path + "/" + name + ".json";
		const outcome o = run_hunt(argv_list{"-q", "-i", "10", "--json", file} + options +
					       argv_list{"URG", fixture, "catch=" + urg, "sleep=5"},
					   30000);
		EXPECT_TRUE(read_json(file).is_object()) << name << o.err;
		return file;
	};
	const std::string s1 = shard("s1", {"-r", "2", "--shard", "1/2"});
	const std::string s2 = shard("s2", {"-r", "2", "--shard", "2/2"});
	const std::string runs = shard("runs", {"-r", "3", "--shard", "2/2"});
	const std::string check = shard("check", {"-r", "2", "--check", "true", "--shard", "2/2"});
	const std::string of3 = shard("of3", {"-r", "2", "--shard", "2/3"});
	const std::string whole = shard("whole", {"-r", "2"});
	const std::string again = dir.path + "/again.json";
	std::filesystem::copy_file(s1, again);
	const std::string cut = dir.path + "/cut.json";
	{
		std::ifstream in(s2);
		const std::string text((std::istreambuf_iterator<char>(in)),
				       std::istreambuf_iterator<char>());
		std::ofstream(cut) << text.substr(0, text.size() / 2);
	}

	// Of the shape brivet-hunt writes, but not its types: refused where
	// the merge needs them, else read as far as they go.
	const std::string foreign = dir.path + "/foreign.json";
	json doctored = read_json(s2);
	doctored["intervals"] = json::array({"10"});
	std::ofstream(foreign) << doctored.dump();
	const std::string odd_jobs = dir.path + "/odd_jobs.json";
	doctored = read_json(s1);
	doctored["jobs"] = "1";
	std::ofstream(odd_jobs) << doctored.dump();

	// The shards themselves merge.
	for (const std::string &first : {s1, odd_jobs}) {
		const outcome good = run_hunt({"--merge", s2, first}, 10000);
		EXPECT_EQ(exit_code(good), 0) << good.out << good.err;
		EXPECT_EQ(table_cell(good.out, 10, "pass"), "2") << good.out;
	}

	const struct {
		argv_list files;
		std::string line;
	} cases[] = {
	    {{s1, runs},
	     "'" + runs + "' and '" + s1 +
		 "' are shards of different hunts: they differ in the runs (-r)"},
	    {{s1, check},
	     "'" + check + "' and '" + s1 +
		 "' are shards of different hunts: they differ in --check"},
	    {{s1, of3},
	     "'" + of3 + "' and '" + s1 +
		 "' are shards of different hunts: they differ in the number of shards"},
	    {{s1, again, s2}, "'" + again + "': shard 1 of 2 again, as '" + s1 + "'"},
	    {{s2}, "shard 1 of 2 is missing: a merge needs every shard's JSON"},
	    {{s1, whole}, "'" + whole + "': not a shard: its hunt ran without --shard"},
	    {{s1, cut},
	     "'" + cut +
		 "': not whole brivet-hunt JSON (a hunt killed by SIGKILL leaves its JSON "
		 "unfinished)"},
	    {{foreign}, "'" + foreign + "': not brivet-hunt JSON"},
	    {{s1, dir.path + "/none.json"},
	     "'" + dir.path + "/none.json': No such file or directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		const outcome o = run_hunt(argv_list{"--merge"} + c.files, 10000);
		EXPECT_EQ(exit_code(o), 2);
		EXPECT_EQ(o.err, "brivet-hunt: " + c.line + "\n");
		EXPECT_EQ(o.out, "");
	}
}

// Each shard holds its runs to its own baseline; where the shards'
// baselines wrote different output (another machine, another file), the
// merge says so, and the runs keep their shard's judgement.
TEST_F(hunt_test, merge_says_where_the_shards_baselines_differ)
{
	temp_dir dir;
	const std::string input = dir.path + "/input";
	argv_list files;
	for (const char *shard : {"1/2", "2/2"}) {
		std::ofstream(input) << (shard[0] == '1' ? "one\n" : "two lines\n");
		const std::string file = dir.path + "/s" + std::string(1, shard[0]) + ".json";
		const outcome o =
		    run_hunt({"-q", "-i", "100", "-r", "2", "--shard", shard, "--json", file, "URG",
			      "sh", "-c", "trap : URG; cat \"$1\"; sleep 0.05", "sh", input},
			     30000);
		EXPECT_EQ(exit_code(o), 0) << o.out << o.err;
		files.push_back(file);
	}
	const std::string merged = dir.path + "/merged.json";
	const outcome m = run_hunt(argv_list{"--json", merged, "--merge"} + files, 10000);
	EXPECT_EQ(exit_code(m), 0) << m.out << m.err;
	EXPECT_NE(m.out.find("\nbaselines differ: shard 2 of 2's output was 10 bytes (xxh64 "),
		  std::string::npos)
	    << m.out;
	EXPECT_NE(m.out.find("), shard 1 of 2's 4 (xxh64 "), std::string::npos) << m.out;
	EXPECT_EQ(table_cell(m.out, 100, "pass"), "2") << m.out;
	EXPECT_EQ(read_json(merged)["merged"]["baselines_agree"], false);
}

TEST_F(hunt_test, help_and_version)
{
	const outcome help = run_hunt({"--help"}, 5000);
	EXPECT_EQ(exit_code(help), 0);
	EXPECT_EQ(help.out.rfind("usage: brivet-hunt [-acnq] [-r runs]", 0), 0U) << help.out;
	EXPECT_EQ(help.err, "");
	std::istringstream lines(help.out);
	std::set<std::string> statuses;
	for (std::string line; std::getline(lines, line);) {
		EXPECT_LE(line.size(), 80U) << line;
		if (line.size() > 4 && line.compare(0, 2, "  ") == 0 && isdigit(line[2]) &&
		    line[3] == ' ')
			statuses.insert(line.substr(2, 1));
	}
	EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2"})) << help.out;
	for (const char *option :
	     {"-a, --all", "-c, --preload", "-n, --no-wait", "-q, --quiet", "-r, --runs N",
	      "-t, --timeout S", "-i, --intervals LIST", "-j, --jobs N"})
		EXPECT_NE(help.out.find(std::string("\n") + option + " -- "), std::string::npos)
		    << option;
	const outcome version = run_hunt({"--version"}, 5000);
	EXPECT_EQ(exit_code(version), 0);
	EXPECT_EQ(version.out, "brivet-hunt (brivet) " BRIVET_VERSION "\n");
	// On a full disk: one line, and brivet-hunt's own failure.
	for (const char *option : {"--help", "--version"}) {
		const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
		ASSERT_GE(full, 0);
		start_options to_full;
		to_full.out_to = full;
		proc p = start_program(hunt, {hunt, option}, to_full);
		close(full);
		const std::string err = read_fd(p.err, 5000);
		ASSERT_TRUE(wait_exit(p, 5000));
		EXPECT_EQ(describe_status(p.status), "exit 2") << option;
		EXPECT_EQ(err, "brivet-hunt: write error: " + std::string(strerror(ENOSPC)) + "\n")
		    << option;
	}
}

// Long options, "--" and the command's own options after the operands:
// the command gets its arguments as given, or its baseline would fail.
TEST_F(hunt_test, command_gets_its_own_options)
{
	const outcome o =
	    run_hunt({"--ru=1", "--int", "1000", "-q", "--", "URG", "sh", "-c",
		      "test \"$*\" = '-l --verbose -- -x'", "sh", "-l", "--verbose", "--", "-x"},
		     20000);
	// The baseline runs without signals: whatever became of the runs, it
	// passed.
	EXPECT_EQ(o.out.rfind("brivet-hunt: baseline: exit 0;", 0), 0U) << o.out << o.err;
	EXPECT_EQ(o.err.find("brivet-hunt: baseline failed"), std::string::npos) << o.err;
}

// The progress line goes to a terminal, unless TERM says it is dumb or -q
// asks for none.
TEST_F(hunt_test, progress_line_on_a_terminal_alone)
{
	const struct {
		const char *term;
		const char *quiet; // an option, or nullptr
		bool shown;
	} table[] = {{"xterm", nullptr, true},
		     {"dumb", nullptr, false},
		     {"xterm", "--quiet", false},
		     {"xterm", "-q", false}};
	for (const auto &row : table) {
		SCOPED_TRACE(std::string(row.term) + " " + (row.quiet ? row.quiet : ""));
		const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_GE(master, 0);
		ASSERT_EQ(grantpt(master), 0);
		ASSERT_EQ(unlockpt(master), 0);
		const char *name = ptsname(master);
		ASSERT_NE(name, nullptr);
		const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
		ASSERT_GE(slave, 0);
		argv_list argv{"env", std::string("TERM=") + row.term, hunt};
		if (row.quiet != nullptr)
			argv.emplace_back(row.quiet);
		argv.insert(argv.end(), {"-n", "-r", "2", "-i", "1000,2000", "URG", "/bin/true"});
		start_options to_terminal;
		to_terminal.err_to = slave;
		proc p = start_program("/usr/bin/env", argv, to_terminal);
		close(slave);
		const std::string out = read_fd(p.out, 20000);
		const bool ended = wait_exit(p, 5000);
		// The slave closed, the master reads what is left, then fails.
		const std::string err = read_fd(master, 1000);
		close(master);
		ASSERT_TRUE(ended);
		// Untested: URG is ignored, -n sends it all the same.
		EXPECT_EQ(describe_status(p.status), "exit 2") << err;
		EXPECT_NE(out.find("\n   2000    2 "), std::string::npos) << out;
		EXPECT_EQ(err.find("of 4 runs") != std::string::npos, row.shown) << err;
		if (!row.shown)
			continue;
		// The interval in progress, the time spent and the time left once a
		// run has shown how long one takes.
		EXPECT_NE(err.find("brivet-hunt: 0 of 4 runs, 0 faults, at 1000 us; 0 s so far"),
			  std::string::npos)
		    << err;
		EXPECT_NE(err.find(" of 4 runs, 0 faults, at 2000 us; "), std::string::npos) << err;
		EXPECT_NE(err.find("brivet-hunt: 4 of 4 runs, 0 faults; "), std::string::npos)
		    << err;
		EXPECT_NE(err.find(" s so far, about 0 s left\033[K"), std::string::npos) << err;
	}
}

// The baseline runs without signals; when it fails the hunt stops there,
// with the end of its standard error.
TEST_F(hunt_test, failing_baseline)
{
	const struct {
		argv_list args;
		std::string how;
		std::string in_err;
	} cases[] = {
	    {{fixture, "err=oops", "exit=3"}, "exit 3", "    oops\n"},
	    {{hunt_command, "stderr"}, "exit 5", "  standard error, last lines:\n    line 3\n"},
	    {{"no-such-command-here"}, "exit 127", "'no-such-command-here': No such file"},
	    {{"-t", "0.3", fixture, "sleep=3000"},
	     "hang in clock_nanosleep at the 0.3 s bound",
	     ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		subreaper_guard guard;
		temp_dir dir;
		argv_list args{"--json", dir.path + "/h.json", "-i", "100", "-r", "1"};
		if (c.args[0] == "-t") {
			args.insert(args.end(), {"-t", c.args[1], "URG"});
			args.insert(args.end(), c.args.begin() + 2, c.args.end());
		} else {
			args.push_back("URG");
			args.insert(args.end(), c.args.begin(), c.args.end());
		}
		const outcome o = run_hunt(args, 10000);
		EXPECT_EQ(exit_code(o), 2);
		EXPECT_NE(o.err.find("brivet-hunt: baseline failed: " + c.how), std::string::npos)
		    << o.err;
		EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
		EXPECT_EQ(o.err.find("    line 2\n"), std::string::npos) << o.err;
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		EXPECT_TRUE(j["runs"].empty());
		EXPECT_EQ(j["status"], 2);
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
	}
}

// A --check or --prepare that has not ended by the run's bound is killed
// and fails the run, the baseline here, which is then the hunt's failure;
// neither is taken for success.
TEST_F(hunt_test, check_or_prepare_that_does_not_end_fails_the_baseline)
{
	const struct {
		const char *option;
		const char *line;
	} cases[] = {
	    {"--check", "brivet-hunt: baseline failed: exit 0; check did not end\n"},
	    {"--prepare", "brivet-hunt: the baseline: --prepare did not end\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.option);
		const outcome o = run_hunt({"-t", "0.3", "-i", "1000", "-r", "1", c.option,
					    "sleep 10", "URG", fixture, "catch=" + urg, "sleep=20"},
					   10000);
		EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
		EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
	}
}

// A sound program passes at every interval, and the JSON says so run by
// run, with the field names the manual gives.
TEST_F(hunt_test, sound_program_passes_and_json_reads_back)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const std::string counts = dir.path + "/caught";
	const outcome o = run_hunt({"-i", "10,100us,1ms", "-r", "2", "--json", path, "URG", fixture,
				    "catch=" + urg, "sleep=30", "count=" + counts},
				   30000);
	EXPECT_EQ(exit_code(o), 0) << o.out << o.err;

	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << "not JSON";
	for (const unsigned at : {10U, 100U, 1000U})
		EXPECT_EQ(outcomes_at(j, at), (std::vector<int>{2, 2, 0, 0, 0, 0})) << at;
	EXPECT_EQ(j["signal"], "SIGURG");
	EXPECT_EQ(j["command"][0], fixture);
	EXPECT_EQ(j["baseline"]["status"], exited(0));
	EXPECT_EQ(j["format"], 3);
	EXPECT_GT(j["baseline"]["seconds"].get<double>(), 0.02);
	EXPECT_EQ(j["bound"], 5.0);
	EXPECT_EQ(j["status"], 0);
	ASSERT_EQ(j["runs"].size(), 6U);
	const unsigned usecs[] = {10, 10, 100, 100, 1000, 1000};
	long sent = 0;
	for (size_t i = 0; i < 6; i++) {
		const json &r = j["runs"][i];
		SCOPED_TRACE(r.dump());
		EXPECT_EQ(r["usecs"], usecs[i]);
		EXPECT_EQ(r["run"], i % 2 + 1);
		EXPECT_EQ(r["outcome"], "pass");
		EXPECT_EQ(r["status"], exited(0));
		EXPECT_TRUE(r["syscall"].is_null());
		std::string line = "brivet-run -s ";
		line.append(std::to_string(usecs[i])).append(" SIGURG ").append(fixture);
		line.append(" catch=").append(urg).append(" sleep=30 count=").append(counts);
		EXPECT_EQ(r["reproduce"], line + " < /dev/null");
		EXPECT_GT(r["seconds"].get<double>(), 0.02);
		EXPECT_LT(r["seconds"].get<double>(), 5.0);
		EXPECT_GT(r["sent"].get<int>(), 0);
		EXPECT_EQ(r["verdict"]["sent"], r["sent"]);
		EXPECT_EQ(r["verdict"]["handler_seen"], true);
		sent += r["sent"].get<long>();
	}
	// The signals sent, not the checks, which come at most once a
	// millisecond: no fewer than the command caught, every run's line and
	// the two baselines' 0 added up.
	std::ifstream in(counts);
	long caught = 0;
	int lines = 0;
	for (long n = 0; in >> n; lines++)
		caught += n;
	EXPECT_EQ(lines, 8);
	EXPECT_GE(sent, caught);
	ASSERT_EQ(j["totals"].size(), 3U);
	EXPECT_EQ(j["totals"][1], json::parse(R"({"usecs": 100, "runs": 2, "pass": 2, "fail": 0,
		"signal": 0, "hang": 0, "untested": 0, "output_differs": 0, "check_failed": null,
		"odd": 0})"));
	EXPECT_TRUE(j["faults"].is_null());
	EXPECT_TRUE(j["first_fault"].is_null());
	EXPECT_TRUE(j["stopped"].is_null());
}

// A command that catches nothing is never signalled: untested, not passed.
TEST_F(hunt_test, command_that_catches_nothing_is_untested)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o =
	    run_hunt({"-i", "100", "-r", "2", "--json", path, "URG", fixture, "sleep=20"}, 20000);
	EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << o.out;
	EXPECT_EQ(outcomes_at(j, 100), (std::vector<int>{2, 0, 0, 0, 0, 2}));
	ASSERT_EQ(j["runs"].size(), 2U);
	for (const json &r : j["runs"]) {
		EXPECT_EQ(r["sent"], 0) << r.dump();
		EXPECT_EQ(r["verdict"]["untested_reason"], "no_signal") << r.dump();
	}
	EXPECT_TRUE(j["faults"].is_null());
	// Nothing tested found no fault either: the summary says which.
	EXPECT_NE(o.out.find("\nnothing tested: 2 of 2 runs untested\n"), std::string::npos)
	    << o.out;
	EXPECT_EQ(o.out.find("no faults"), std::string::npos) << o.out;
}

// A command that sends a verdict of its own, claiming 5000 sent, on the
// signalling child's end of the channel, taken with pidfd_getfd: the keeper
// takes records from the child alone, so the runs are untested, not passed.
TEST_F(hunt_test, verdict_forged_by_the_command_is_not_taken)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt(
	    {"--no-compare", "-i", "1000", "-r", "2", "--json", path, "URG", FORGE_FIXTURE_PATH},
	    30000);
	EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << o.out;
	EXPECT_EQ(outcomes_at(j, 1000), (std::vector<int>{2, 0, 0, 0, 0, 2}));
	ASSERT_EQ(j["runs"].size(), 2U);
	for (const json &r : j["runs"]) {
		// Not the 5000 the command claimed: no count at all.
		EXPECT_TRUE(r["sent"].is_null()) << r.dump();
		EXPECT_EQ(r["verdict"]["untested_reason"], "no_account") << r.dump();
	}
}

// -a goes to every run: a child that catches the signal, under a command
// that catches none, is reached, each run's verdict lists both processes
// with brivet-run --json's fields, and the line that reproduces a run keeps
// the option. Without -a the verdict lists none.
TEST_F(hunt_test, dash_a_reaches_the_commands_children)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/h.json";
	const std::string fork = "fork=catch=10,sleep=100";
	const outcome reached = run_hunt(
	    {"-a", "-i", "1000", "-r", "2", "--json", path, "USR1", fixture, fork, "wait"}, 20000);
	EXPECT_EQ(exit_code(reached), 0) << reached.out << reached.err;
	const json all = read_json(path);
	ASSERT_FALSE(all.is_discarded());
	EXPECT_EQ(outcomes_at(all, 1000), (std::vector<int>{2, 2, 0, 0, 0, 0}));
	ASSERT_EQ(all["runs"].size(), 2U) << all.dump();
	for (const json &r : all["runs"]) {
		const json &v = r["verdict"];
		ASSERT_TRUE(v["processes"].is_array()) << r.dump();
		ASSERT_EQ(v["processes"].size(), 2U) << r.dump();
		const json &command = v["processes"][0];
		const json &child = v["processes"][1];
		EXPECT_EQ(command["is_command"], true) << r.dump();
		EXPECT_EQ(command["sent"], 0) << r.dump();
		EXPECT_EQ(child["is_command"], false) << r.dump();
		EXPECT_GT(child["sent"].get<long long>(), 0) << r.dump();
		EXPECT_EQ(child["reached"], true) << r.dump();
		EXPECT_GT(child["pid"].get<long long>(), 0) << r.dump();
		EXPECT_EQ(v["processes_reached"], 1) << r.dump();
		EXPECT_EQ(v["processes_not_followed"], 0) << r.dump();
		EXPECT_TRUE(v["other_processes"].is_null()) << r.dump();
	}
	const outcome alone = run_hunt(
	    {"-i", "1000", "-r", "1", "--json", path, "USR1", fixture, fork, "wait"}, 20000);
	EXPECT_EQ(exit_code(alone), 2) << alone.out << alone.err;
	const json one = read_json(path);
	ASSERT_FALSE(one.is_discarded());
	ASSERT_EQ(one["runs"].size(), 1U) << one.dump();
	EXPECT_TRUE(one["runs"][0]["verdict"]["processes"].is_null()) << one.dump();
	// Counted at the checks, which a command that catches nothing never
	// gets: a count, not its value.
	EXPECT_TRUE(one["runs"][0]["verdict"]["other_processes"].is_number_unsigned())
	    << one.dump();
	const outcome untested =
	    run_hunt({"-a", "-i", "1000", "-r", "1", "USR1", fixture, "sleep=20"}, 20000);
	EXPECT_EQ(exit_code(untested), 2) << untested.out << untested.err;
	EXPECT_NE(untested.out.find("\n  brivet-run -a -s 1000 SIGUSR1 "), std::string::npos)
	    << untested.out;
}

// -c gives the command that catches nothing a handler of its own, from the
// preload library beside brivet-hunt: its runs are reached and pass.
TEST_F(hunt_test, preload_reaches_a_command_that_catches_nothing)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome passed = run_hunt(
	    {"-c", "-i", "100", "-r", "2", "--json", path, "URG", fixture, "sleep=20"}, 10000);
	if (passed.err == "brivet-hunt: -c: the preload library is not installed beside this "
			  "program\n")
		GTEST_SKIP() << "this build leaves the preload library out";
	EXPECT_EQ(exit_code(passed), 0) << passed.out << passed.err;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << passed.out;
	EXPECT_EQ(outcomes_at(j, 100), (std::vector<int>{2, 2, 0, 0, 0, 0}));
	for (const json &r : j["runs"])
		EXPECT_EQ(r["verdict"]["preloaded"], true) << r.dump();
}

// A read that takes EINTR for an error fails, and the report gives its
// status, the line that reproduces it and what it wrote.
TEST_F(hunt_test, read_that_fails_on_eintr)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt(
	    {"-i", "100,1000", "-r", "2", "--json", path, "URG", hunt_command, "read-eintr"},
	    30000);
	EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_NE(o.out.find("\n  brivet-run -s 100 SIGURG " + hunt_command +
			     " read-eintr < /dev/null\n"),
		  std::string::npos)
	    << o.out;
	EXPECT_NE(o.out.find("    hunt_command: read: Interrupted system call\n"),
		  std::string::npos)
	    << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	for (const json &r : j["runs"]) {
		EXPECT_EQ(r["outcome"], "fail") << r.dump();
		EXPECT_EQ(r["status"], exited(4)) << r.dump();
		EXPECT_EQ(r["stderr"], "hunt_command: read: Interrupted system call\n");
	}
	EXPECT_EQ(j["faults"], json::parse(R"({"from": 100, "to": 1000})"));
	EXPECT_EQ(j["first_fault"]["usecs"], 100);
	EXPECT_EQ(j["first_fault"]["run"], 1);
	EXPECT_EQ(j["first_fault"]["outcome"], "fail");
	EXPECT_EQ(j["first_fault"]["reproduce"],
		  "brivet-run -s 100 SIGURG " + hunt_command + " read-eintr < /dev/null");

	// Under -c the line that reproduces it has -c too.
	const outcome c =
	    run_hunt({"-c", "-i", "100", "-r", "1", "URG", hunt_command, "read-eintr"}, 10000);
	if (c.err == "brivet-hunt: -c: the preload library is not installed beside this "
		     "program\n")
		GTEST_SKIP() << "this build leaves the preload library out";
	EXPECT_EQ(exit_code(c), 1) << c.out << c.err;
	EXPECT_NE(c.out.find("\n  brivet-run -c -s 100 SIGURG " + hunt_command +
			     " read-eintr < /dev/null\n"),
		  std::string::npos)
	    << c.out;
}

// Where a hang sits: in the call most threads of the process are in, not
// the main thread's alone, and in the deepest process of the tree, not in
// the command that waits for it. The bound leaves the command, which hangs
// only 200 ms after its handler is in place, time enough to start on a busy
// machine, where a start alone has taken more than half a second. The
// diagnosis names the command's threads alone, not the signalling child's.
TEST_F(hunt_test, hang_is_located_where_it_sits)
{
	const struct {
		std::string mode;
		std::string call;
	} cases[] = {{"hang-threads", "read"}, {"hang-child", "clock_nanosleep"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		subreaper_guard guard;
		temp_dir dir;
		const std::string path = dir.path + "/h.json";
		const outcome o = run_hunt({"-i", "1000", "-r", "1", "-t", "1", "--json", path,
					    "URG", hunt_command, c.mode},
					   20000);
		EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		ASSERT_EQ(j["runs"].size(), 1U) << o.out;
		EXPECT_EQ(j["runs"][0]["outcome"], "hang") << o.out;
		EXPECT_EQ(j["runs"][0]["syscall"], c.call) << o.out;
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
		// "  PID/TID 'NAME' STATE: CALLS", one line for each thread.
		std::istringstream lines(o.out);
		int threads = 0;
		for (std::string line; std::getline(lines, line);) {
			const size_t slash = line.find('/');
			if (line.rfind("  ", 0) != 0 || slash == std::string::npos ||
			    line.find_first_not_of(' ') == slash ||
			    line.find_first_not_of("0123456789", 2) != slash)
				continue;
			threads++;
			EXPECT_NE(line.find(" 'hunt_command' "), std::string::npos) << line;
		}
		EXPECT_GE(threads, 2) << o.out;
	}
}

// The diagnosis names each signal of a mask, the lowest and the highest
// among them: SIGHUP is bit 0 of SigBlk.
TEST_F(hunt_test, diagnosis_names_the_signals_of_a_mask)
{
	const outcome o = run_hunt({"-t", "0.3", "-i", "1000", "-r", "1", "URG", fixture, "block=1",
				    "block=10", "block=64", "sleep=3000"},
				   10000);
	EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
	EXPECT_NE(o.out.find("; SigBlk SIGHUP SIGUSR1 SIGRTMAX; SigPnd none; "), std::string::npos)
	    << o.out;
}

// The largest number of jobs and of runs are taken: here the hunt goes as
// far as the baseline, which fails.
TEST_F(hunt_test, largest_jobs_and_runs_are_taken)
{
	const outcome o =
	    run_hunt({"-j", "64", "-r", "10000", "URG", "no-such-command-here"}, 10000);
	EXPECT_EQ(exit_code(o), 2);
	EXPECT_NE(o.err.find("brivet-hunt: baseline failed: exit 127"), std::string::npos) << o.err;
	EXPECT_EQ(o.err.find("usage:"), std::string::npos) << o.err;
}

// Whether a hang's samples show a sleep whose request and remainder are
// one address.
bool remainder_is_request(const json &samples)
{
	for (const json &t : samples)
		for (const json &c : t["args"]) {
			const json &a = c["args"];
			if ((c["call"] == "clock_nanosleep" && a[2] == a[3]) ||
			    (c["call"] == "nanosleep" && a[0] == a[1]))
				return true;
		}
	return false;
}

// The remainder loop never ends at 10 us or 1000 us: each run hangs to its
// bound, the call it sits in is named, and the run is ended with all it
// started. The call is held to at 1000 us, where the loop sleeps between
// signals; at 10 us a busy machine may find it runnable at every sample. Its
// slack is 50 ms and its sleep 400 ms here, as the example's, so that the
// fault shows even on a machine too busy to signal every 50 us or to run
// it at once (with 20 ms, a signalling child kept from a CPU for longer
// let a run at 10 us sleep its way out within the bound), and at 200 ms
// it passes. The bound of 1 s leaves room for a start that a busy machine
// holds up for more than half a second, before any signal.
TEST_F(hunt_test, remainder_loop_hangs_at_short_intervals)
{
	subreaper_guard guard;
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const int64_t start = now_usecs();
	const outcome o = run_hunt({"-i", "10,1000,200000", "-r", "2", "-t", "1", "--json", path,
				    "URG", remainder, "-s", "50000", "400"},
				   20000);
	EXPECT_LT(now_usecs() - start, 15000000);
	EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
	EXPECT_NE(o.out.find("nanosleep(0x"), std::string::npos) << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	EXPECT_EQ(j["faults"], json::parse(R"({"from": 10, "to": 1000})"));
	EXPECT_EQ(j["first_fault"]["usecs"], 10);
	EXPECT_EQ(j["first_fault"]["run"], 1);
	EXPECT_EQ(j["first_fault"]["outcome"], "hang");
	ASSERT_EQ(j["runs"].size(), 6U);
	for (const json &r : j["runs"]) {
		SCOPED_TRACE(r.dump());
		if (r["usecs"] != 200000) {
			EXPECT_EQ(r["outcome"], "hang");
			EXPECT_TRUE(r["status"].is_null());
			// The command is ended first, so its signaller reports.
			EXPECT_GT(r["sent"].get<int>(), 0);
			const std::string call = r["syscall"].is_string() ? r["syscall"] : "";
			ASSERT_TRUE(r["samples"].is_array());
			if (r["usecs"] == 1000) {
				EXPECT_TRUE(call == "clock_nanosleep" || call == "nanosleep");
				// Its samples, with the call's arguments: the sleep is
				// restarted with its own remainder, as the terminal
				// shows too.
				EXPECT_TRUE(remainder_is_request(r["samples"]));
			}
			EXPECT_GE(r["seconds"].get<double>(), 1.0);
			EXPECT_LT(r["seconds"].get<double>(), 2.5);
			// Pasted, the line cannot hang the terminal.
			EXPECT_EQ(r["reproduce"], "timeout -k 2 1 brivet-run -s " +
						      r["usecs"].dump() + " SIGURG " + remainder +
						      " -s 50000 400 < /dev/null");
		} else {
			EXPECT_EQ(r["outcome"], "pass");
		}
	}
}

// A hung tree, a child that left the group included, and an orphan left
// by a run that passed: nothing outlives the hunt, which is their
// subreaper, so none comes back to this one. The bound leaves a busy
// machine time to make the child before the command hangs.
TEST_F(hunt_test, nothing_outlives_a_run)
{
	const struct {
		std::string mode;
		int status;
	} cases[] = {{"hang-tree", 1}, {"orphan", 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		subreaper_guard guard;
		temp_dir dir;
		const std::string path = dir.path + "/h.json";
		const outcome o = run_hunt({"-i", "1000", "-r", "2", "-t", "1", "--json", path,
					    "URG", hunt_command, c.mode},
					   20000);
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out << o.err;
		// The orphan's run, which ends at once, may end before it was
		// signalled or, on a busy machine, after: untested or passed.
		if (c.mode == "orphan" && exit_code(o) == 0) {
			EXPECT_TRUE(j["faults"].is_null()) << j["faults"].dump();
		} else {
			EXPECT_EQ(exit_code(o), c.status) << o.out << o.err;
		}
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
		if (c.mode == "hang-tree") {
			// Both processes are shown, the one that left the group too.
			size_t threads = 0;
			for (size_t at = o.out.find("'hunt_command'"); at != std::string::npos;
			     at = o.out.find("'hunt_command'", at + 1))
				threads++;
			EXPECT_EQ(threads, 4U) << o.out;
		}
	}
}

// -j runs several at a time, each still held to its own bound.
TEST_F(hunt_test, parallel_runs)
{
	subreaper_guard guard;
	const int64_t start = now_usecs();
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt({"-j", "4", "-i", "1000", "-r", "4", "-t", "0.5", "--json", path,
				    "URG", hunt_command, "hang-tree"},
				   20000);
	const int64_t took = now_usecs() - start;
	EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_EQ(outcomes_at(read_json(path), 1000), (std::vector<int>{4, 0, 0, 0, 4, 0}))
	    << o.out;
	// Four runs of 0.5 s one after another would take 2 s.
	EXPECT_LT(took, 1800000);
	EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

// A stop (INT from ^C, TERM as timeout sends, HUP) ends the run under way,
// reports the runs done and says the hunt was cut short, and then the hunt
// dies by that signal, as a shell running it in a loop expects.
TEST_F(hunt_test, stop_reports_the_runs_done_and_dies_by_the_signal)
{
	for (const int stop : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(stop));
		subreaper_guard guard;
		temp_dir dir;
		argv_list argv{hunt,
			       "-r",
			       "1000",
			       "-i",
			       "1000",
			       "--json",
			       dir.path + "/h.json",
			       "URG",
			       fixture,
			       "catch=" + urg,
			       "sleep=50"};
		proc p = start_program(hunt, argv);
		// The baseline, twice, and a run go by first: four keepers started
		// by the hunt.
		std::set<std::string> started;
		const std::string children = "/proc/" + std::to_string(p.pid) + "/task/" +
					     std::to_string(p.pid) + "/children";
		const int64_t deadline = now_usecs() + 10000000;
		while (started.size() < 4 && now_usecs() < deadline) {
			std::ifstream in(children);
			for (std::string pid; in >> pid;)
				started.insert(pid);
			usleep(2000);
		}
		ASSERT_GE(started.size(), 4U);
		kill(p.pid, stop);
		const std::string out = read_fd(p.out, 5000);
		ASSERT_TRUE(wait_exit(p, 2000));
		ASSERT_TRUE(WIFSIGNALED(p.status)) << describe_status(p.status);
		EXPECT_EQ(WTERMSIG(p.status), stop);
		EXPECT_NE(out.find("stopped before every run was done\n"), std::string::npos)
		    << out;
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		EXPECT_TRUE(j["faults"].is_null()) << j["faults"].dump();
		EXPECT_EQ(j["stopped"], sigabbrev_np(stop) == nullptr
					    ? ""
					    : std::string("SIG") + sigabbrev_np(stop));
		EXPECT_GT(j["runs"].size(), 0U);
		EXPECT_EQ(j["status"], 128 + stop);
	}
}

} // namespace

namespace {

// Waits up to timeout_ms until this process has no child left, reaping
// those that ended; the ids of any still there.
std::vector<pid_t> children_after(int timeout_ms)
{
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		while (waitpid(-1, nullptr, WNOHANG) > 0) {
		}
		std::vector<pid_t> left = children_of_self();
		if (left.empty() || now_usecs() > deadline)
			return left;
		usleep(10000);
	}
}

// A chain of any depth below a run that passed is ended whole, and a
// helper that a run daemonized lives as long as its own run, whatever the
// other runs in flight do.
TEST_F(hunt_test, orphans_of_a_run_are_its_own)
{
	const argv_list cases[] = {
	    {"-r", "2", "URG", hunt_command, "chain", "150"},
	    {"-j", "4", "-r", "16", "URG", hunt_command, "daemon"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c[c.size() - 1]);
		subreaper_guard guard;
		temp_dir dir;
		const std::string path = dir.path + "/h.json";
		argv_list args{"-i", "1000", "-t", "5", "--json", path};
		args.insert(args.end(), c.begin(), c.end());
		const outcome o = run_hunt(args, 40000);
		// Signalled while it waits, or done before: passed or untested,
		// never a fault.
		EXPECT_NE(exit_code(o), 1) << o.out << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		EXPECT_TRUE(j["faults"].is_null()) << j["faults"].dump();
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
	}
}

// The hunt killed (an outer timeout -s KILL) or its output closed (| head
// -1): the keepers end their runs, and nothing is left running.
TEST_F(hunt_test, nothing_outlives_the_hunt)
{
	for (const bool killed : {true, false}) {
		SCOPED_TRACE(killed ? "SIGKILL" : "closed output");
		subreaper_guard guard;
		// Each run hangs, to a bound far beyond the test's wait.
		argv_list argv{hunt, "-j", "4",  "-i",  "1000",       "-r",
			       "8",  "-t", "30", "URG", hunt_command, "hang-tree"};
		proc p = start_program(hunt, argv);
		if (!killed)
			close(p.out), p.out = -1;
		// The baseline takes 50 ms; then four runs are in flight.
		sleep_ms(1000);
		if (killed) {
			kill(p.pid, SIGKILL);
			ASSERT_TRUE(wait_exit(p, 2000));
		} else {
			// The report cannot be written; the hunt ends, all cleaned up.
			kill(p.pid, SIGTERM);
			ASSERT_TRUE(wait_exit(p, 8000));
			EXPECT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == SIGTERM)
			    << describe_status(p.status);
		}
		EXPECT_EQ(children_after(2000), std::vector<pid_t>{});
	}
}

std::string input_file(const temp_dir &dir, size_t count);

// The children of pid, as /proc shows them.
std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> found;
	std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
			 "/children");
	for (pid_t child = 0; in >> child;)
		found.push_back(child);
	return found;
}

// The children of this process that are a living `sleep`.
std::vector<pid_t> living_sleeps()
{
	std::vector<pid_t> found;
	for (const pid_t pid : children_of_self()) {
		std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
		std::string stat;
		std::getline(in, stat);
		const size_t close = stat.rfind(')');
		if (stat.find("(sleep)") != std::string::npos && close != std::string::npos &&
		    stat.compare(close, 3, ") Z") != 0)
			found.push_back(pid);
	}
	return found;
}

// A process that was the hunt's child before it began (an entrypoint's
// `server & exec brivet-hunt ...`), or that came to it later as the
// orphan of one, is none of its runs': it outlives the hunt, which ends
// only what descends from its keepers.
TEST_F(hunt_test, what_the_hunt_did_not_start_is_never_ended)
{
	const struct {
		const char *name;
		std::string before;
	} cases[] = {
	    {"a child from before", "sleep 31 >/dev/null 2>&1 &"},
	    // Its parent leaves it to the hunt, a subreaper, while the runs go on.
	    {"an orphan given later", "sh -c 'sleep 0.5; sleep 31 & exit 0' >/dev/null 2>&1 &"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		subreaper_guard guard;
		temp_dir dir;
		const std::string path = dir.path + "/h.json";
		// Six runs of 0.3 s, the two baselines included, one after another.
		proc p = start_program("/bin/sh", {"sh", "-c", c.before + " exec \"$0\" \"$@\"",
						   hunt, "-r", "4", "-i", "1000", "--json", path,
						   "URG", fixture, "catch=" + urg, "sleep=300"});
		const std::string out = read_fd(p.out, 20000);
		ASSERT_TRUE(wait_exit(p, 2000));
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << out;
		EXPECT_EQ(j["status"], 0) << out;
		EXPECT_TRUE(j["faults"].is_null()) << out;
		EXPECT_EQ(j["odd"], json::array()) << out;
		// Left to this process, the hunt's subreaper, once it ended.
		EXPECT_EQ(living_sleeps().size(), 1U);
	}
}

// A FIFO as --stdin gives its writer's data once: the hunt reads it once,
// and every run, the baseline too, gets all of it. No open waits past a
// bound: the hunt ends within 2 s of SIGINT, however its keepers are, and
// once it is killed no keeper is left, nor anything in TMPDIR.
TEST_F(hunt_test, fifo_as_stdin)
{
	temp_dir dir;
	temp_dir tmp;
	env_guard tmpdir("TMPDIR", tmp.path.c_str());
	const std::string fifo = dir.path + "/in";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	constexpr long size = 300000;
	for (const int ending : {0, SIGINT, SIGKILL}) {
		SCOPED_TRACE(ending == 0 ? "to its end" : strsignal(ending));
		subreaper_guard guard;
		proc writer = start_program(
		    "/bin/sh",
		    {"sh", "-c", "head -c " + std::to_string(size) + " /dev/urandom > \"$0\"",
		     fifo});
		const std::string path = dir.path + "/h.json";
		proc p = start_program(hunt, {hunt, "--stdin", fifo, "--json", path, "--prepare",
					      "true", "-r", ending == 0 ? "3" : "1000", "-i",
					      "1000", "URG", hunt_command, "copy"});
		if (ending == 0) {
			const std::string out = read_fd(p.out, 15000);
			ASSERT_TRUE(wait_exit(p, 2000));
			const json j = read_json(path);
			ASSERT_TRUE(j.is_object());
			// Passed, or untested where a run ended before a signal.
			EXPECT_TRUE(j["faults"].is_null()) << out;
			EXPECT_TRUE(j["status"] == 0 || j["status"] == 2) << out;
			EXPECT_EQ(j["baseline"]["stdout_bytes"], size);
			ASSERT_EQ(j["runs"].size(), 3U);
			for (const json &r : j["runs"])
				EXPECT_EQ(r["stdout_bytes"], size) << r.dump();
		} else {
			// Runs under way: the baselines went by.
			const int64_t deadline = now_usecs() + 10000000;
			while (children_of(p.pid).empty() && now_usecs() < deadline)
				usleep(2000);
			ASSERT_FALSE(children_of(p.pid).empty());
			sleep_ms(300);
			kill(p.pid, ending);
			ASSERT_TRUE(wait_exit(p, 2000));
			EXPECT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == ending)
			    << describe_status(p.status);
		}
		EXPECT_TRUE(wait_exit(writer, 2000));
		EXPECT_EQ(children_after(3000), std::vector<pid_t>{});
		EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "left in TMPDIR";
	}
}

// A keeper ends with the hunt in whatever step its run is, a --prepare
// that would take the whole bound included: the hunt is gone within 2 s
// of SIGINT, and after SIGKILL of the hunt no keeper is left, nor the
// run's directory.
TEST_F(hunt_test, keeper_in_prepare_ends_with_the_hunt)
{
	temp_dir tmp;
	env_guard tmpdir("TMPDIR", tmp.path.c_str());
	for (const int stop : {SIGINT, SIGKILL}) {
		SCOPED_TRACE(strsignal(stop));
		subreaper_guard guard;
		proc p = start_program(hunt, {hunt, "-t", "30", "--prepare",
					      "touch \"$BRIVET_RUN_DIR/x\"; sleep 30", "URG",
					      fixture, "sleep=10"});
		// The baseline's prepare under way: its mark is there.
		bool preparing = false;
		const int64_t deadline = now_usecs() + 10000000;
		while (!preparing && now_usecs() < deadline) {
			std::error_code error;
			for (const auto &run : std::filesystem::directory_iterator(tmp.path, error))
				preparing = preparing || std::filesystem::exists(run.path() / "x");
			usleep(2000);
		}
		ASSERT_TRUE(preparing);
		kill(p.pid, stop);
		ASSERT_TRUE(wait_exit(p, 2000));
		EXPECT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == stop)
		    << describe_status(p.status);
		EXPECT_EQ(children_after(3000), std::vector<pid_t>{});
		EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "run directory left";
	}
}

// Keepers killed (SIGKILL, as an OOM killer or a careless kill does) at
// random moments, four runs at a time: each one's directory is removed by
// the hunt, and what its run left, a child that outlives the command,
// is ended. Nothing is left running, nor in TMPDIR.
TEST_F(hunt_test, keepers_killed_leave_nothing)
{
	temp_dir tmp;
	env_guard tmpdir("TMPDIR", tmp.path.c_str());
	const unsigned seed = static_cast<unsigned>(now_usecs());
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng(seed);
	for (int trial = 0; trial < 5; trial++) {
		SCOPED_TRACE("trial " + std::to_string(trial));
		subreaper_guard guard;
		proc p =
		    start_program(hunt, {hunt, "-j", "4", "-r", "16", "-i", "1000", "--prepare",
					 "touch \"$BRIVET_RUN_DIR/x\"", "URG", fixture,
					 "catch=" + urg, "fork=sleep=20000", "sleep=300"});
		const int64_t deadline = now_usecs() + 10000000;
		while (children_of(p.pid).size() < 4 && now_usecs() < deadline)
			usleep(2000);
		ASSERT_EQ(children_of(p.pid).size(), 4U);
		sleep_ms(static_cast<long>(rng() % 300));
		std::vector<pid_t> keepers = children_of(p.pid);
		std::shuffle(keepers.begin(), keepers.end(), rng);
		const size_t killed = 1 + rng() % 2;
		for (size_t i = 0; i < keepers.size() && i < killed; i++)
			kill(keepers[i], SIGKILL);
		const std::string err = read_fd(p.err, 20000);
		ASSERT_TRUE(wait_exit(p, 2000));
		EXPECT_NE(err.find("the run's keeper ended without a report"), std::string::npos)
		    << err;
		EXPECT_EQ(children_after(3000), std::vector<pid_t>{});
		EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "run directories left";
	}
}

// The command holds its three streams and nothing else, whatever the mode:
// not the file its output goes to with --stdout-file, nor the hunt's copy
// of a FIFO, nor any of the keeper's.
TEST_F(hunt_test, command_holds_only_its_three_streams)
{
	temp_dir dir;
	const std::string in = input_file(dir, 1000);
	const std::string fifo = dir.path + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const argv_list cases[] = {
	    {"URG"},
	    {"--stdout-file", "URG"},
	    {"--no-compare", "URG"},
	    {"--stdin", in, "URG"},
	    {"--stdin", fifo, "--stdout-file", "URG"},
	    {"--json", dir.path + "/h.json", "-a", "URG"},
	    {"--prepare", "true", "--check", "true", "URG"},
	    {"-c", "URG"},
	    {"STOP"},
	};
	for (const auto &c : cases) {
		std::string name;
		for (const std::string &arg : c)
			name += arg + " ";
		SCOPED_TRACE(name);
		subreaper_guard guard;
		proc writer;
		if (c.size() > 1 && c[1] == fifo)
			writer = start_program("/bin/sh", {"sh", "-c", "echo data > \"$0\"", fifo});
		argv_list args{"-r", "2", "-i", "1000"};
		args.insert(args.end(), c.begin(), c.end());
		args.insert(args.end(), {hunt_command, "fds"});
		const outcome o = run_hunt(args, 20000);
		if (o.err == "brivet-hunt: -c: the preload library is not installed beside this "
			     "program\n")
			continue;
		EXPECT_EQ(o.err, "") << o.out;
		EXPECT_EQ(table_cell(o.out, 1000, "fail"), "0") << o.out;
		if (writer.pid > 0) {
			EXPECT_TRUE(wait_exit(writer, 2000));
		}
	}
}

// What a --prepare mounts in its run's directory (a bind mount of another
// directory, here) is left when the directory is removed, as rm
// --one-file-system leaves it, and named in the report: its files are
// intact. The mount point, and the directory above it, stay.
TEST_F(hunt_test, removal_of_a_run_directory_stays_out_of_mounts)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWNS) != 0)
			return std::string("SKIP: no new mount namespace: ") + strerror(errno);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("SKIP: cannot make / private: ") + strerror(errno);
		temp_dir victim;
		temp_dir tmp;
		env_guard tmpdir("TMPDIR", tmp.path.c_str());
		subreaper_guard guard;
		std::ofstream(victim.path + "/kept") << "kept\n";
		const outcome o = run_hunt({"-r", "1", "-i", "1000", "--prepare",
					    "mkdir \"$BRIVET_RUN_DIR/m\" && mount --bind '" +
						victim.path + "' \"$BRIVET_RUN_DIR/m\"",
					    "URG", fixture, "catch=" + urg, "sleep=50"},
					   20000);
		std::string fault;
		if (!std::filesystem::exists(victim.path + "/kept"))
			fault += "the mounted directory's file was removed; ";
		// The two baselines and the run, each its own directory.
		size_t named = 0;
		std::error_code error;
		for (const auto &run : std::filesystem::directory_iterator(tmp.path, error)) {
			const std::string mounted = run.path().string() + "/m";
			if (o.out.find("left mounted in a run's directory, not removed: " +
				       mounted + " (") != std::string::npos)
				named++;
			// Unmounted before the directories go, or their removal would
			// take the files.
			if (umount2(mounted.c_str(), MNT_DETACH) != 0)
				fault += mounted + " was not mounted; ";
		}
		if (named != 3)
			fault += std::to_string(named) + " of 3 mounts named: " + o.out + o.err;
		return fault;
	}));
}

// Whatever a run writes, the hunt stores nothing of it in TMPDIR, keeps
// the end of its standard error and counts the rest.
TEST_F(hunt_test, output_is_not_stored)
{
	temp_dir dir;
	env_guard tmpdir("TMPDIR", "/nonexistent/brivet-hunt-test");
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt(
	    {"-i", "1000", "-r", "2", "--json", path, "URG", hunt_command, "flood"}, 20000);
	// A run so short may end before it was signalled: passed or
	// untested, never a fault.
	EXPECT_NE(exit_code(o), 1) << o.out << o.err;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	EXPECT_TRUE(j["faults"].is_null()) << j["faults"].dump();
	ASSERT_EQ(j["runs"].size(), 2U);
	for (const json &r : j["runs"]) {
		EXPECT_EQ(r["stderr_bytes"], 200000);
		const std::string tail = r["stderr"];
		EXPECT_EQ(tail.size(), 65536U);
	}
}

// A run that could not be set up (its signalling child refused by a
// process limit) is brivet-hunt's own failure, not the command's fault.
TEST_F(hunt_test, run_that_cannot_start_is_the_hunts_failure)
{
	start_options options;
	// The hunt, a keeper and the command fit under the limit; the
	// signalling child does not. Only another user is held to it.
	options.prepare = [] {
		const struct rlimit three = {3, 3};
		if (setrlimit(RLIMIT_NPROC, &three) != 0 || setgid(limited_uid) != 0 ||
		    setuid(limited_uid) != 0)
			_exit(99);
	};
	if (getuid() != 0)
		GTEST_SKIP() << "needs root, to run the hunt as another user";
	// A directory the other user can write its JSON in.
	temp_dir dir;
	ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
	const std::string path = dir.path + "/h.json";
	argv_list argv{hunt, "-i",  "1000",  "-r",           "3",       "--json",
		       path, "URG", fixture, "catch=" + urg, "sleep=20"};
	proc p = start_program(hunt, argv, options);
	const std::string out = read_fd(p.out, 10000);
	const std::string err = read_fd(p.err, 1000);
	ASSERT_TRUE(wait_exit(p, 2000));
	ASSERT_TRUE(WIFEXITED(p.status)) << describe_status(p.status);
	EXPECT_EQ(WEXITSTATUS(p.status), 2) << out << err;
	EXPECT_NE(err.find("brivet-hunt: the run at 1000 us, run 1: could not start the run: "
			   "the signalling child: Resource temporarily unavailable\n"),
		  std::string::npos)
	    << err;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << out;
	EXPECT_TRUE(j["faults"].is_null()) << j["faults"].dump();
	// The hunt's own failure, not a run's: none is counted.
	EXPECT_EQ(j["status"], 2);
	EXPECT_TRUE(j["error"].is_string()) << j.dump();
	EXPECT_EQ(j["runs"], json::array()) << j.dump();
}

// A command that ran for the baseline and then cannot be executed (a
// script that removes itself, or its execute bits): the exec's failure is
// the hunt's own, through the command's start channel, not a fault of the
// program.
TEST_F(hunt_test, exec_that_fails_after_the_baseline_is_the_hunts_failure)
{
	const struct {
		std::string action;
		std::string error;
	} cases[] = {
	    {"rm -f", "No such file or directory"},
	    {"chmod a-x", "Permission denied"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.action);
		subreaper_guard guard;
		temp_dir dir;
		const std::string script = dir.path + "/x.sh";
		{
			std::ofstream out(script);
			out << "#!/bin/sh\n" << c.action << " \"$0\"\necho hi\n";
		}
		ASSERT_EQ(chmod(script.c_str(), 0700), 0);
		const std::string path = dir.path + "/h.json";
		const outcome o = run_hunt(
		    {"--no-compare", "-i", "1000", "-r", "2", "--json", path, "URG", script},
		    10000);
		EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
		EXPECT_NE(o.err.find("brivet-hunt: the run at 1000 us, run 1: could not start the "
				     "run: '" +
				     script + "': " + c.error + "\n"),
			  std::string::npos)
		    << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		const std::vector<int> counts = outcomes_at(j, 1000);
		ASSERT_EQ(counts.size(), 6U) << j["totals"].dump();
		EXPECT_EQ(counts[2], 0) << j["totals"].dump();
		EXPECT_TRUE(j["faults"].is_null()) << j["faults"].dump();
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
	}
}

// A script without #! runs under /bin/sh, as execvp runs it, in the
// baselines and in the signalled runs alike.
TEST_F(hunt_test, script_without_an_interpreter_line_runs_under_sh)
{
	subreaper_guard guard;
	temp_dir dir;
	const std::string script = dir.path + "/plain";
	{
		std::ofstream out(script);
		out << "trap : URG\nsleep 0.05\necho ran\n";
	}
	ASSERT_EQ(chmod(script.c_str(), 0700), 0);
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt({"-i", "1000", "-r", "2", "--json", path, "URG", script}, 10000);
	EXPECT_EQ(exit_code(o), 0) << o.out << o.err;
	EXPECT_EQ(outcomes_at(read_json(path), 1000), (std::vector<int>{2, 2, 0, 0, 0, 0}))
	    << o.out;
	EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

// --json is opened, and its head written, before the baseline: a file that
// cannot be written is refused at once, not after the hunt.
TEST_F(hunt_test, json_that_cannot_be_written_is_refused_at_once)
{
	const struct {
		std::string path;
		std::string line;
	} cases[] = {
	    {"/nonexistent/h.json",
	     "brivet-hunt: '/nonexistent/h.json': No such file or directory\n"},
	    {"/dev/full", "brivet-hunt: '/dev/full': No space left on device\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		const int64_t start = now_usecs();
		const outcome o = run_hunt(
		    {"--json", c.path, "URG", fixture, "catch=" + urg, "sleep=3000"}, 10000);
		EXPECT_LT(now_usecs() - start, 2000000);
		EXPECT_EQ(exit_code(o), 2);
		EXPECT_EQ(o.err, c.line);
		EXPECT_EQ(o.out, "");
	}
}

// A report that cannot be written: one line, and brivet-hunt's own
// failure, whether every run passed or one failed; the JSON says so too.
TEST_F(hunt_test, report_that_cannot_be_written_is_a_failure)
{
	const argv_list commands[] = {
	    {fixture, "catch=" + urg, "sleep=20"},
	    {"sh", "-c", "trap 'exit 4' URG; sleep 0.1"},
	};
	for (const argv_list &command : commands) {
		SCOPED_TRACE(command.back());
		temp_dir dir;
		start_options to_full;
		to_full.out_to = open("/dev/full", O_WRONLY | O_CLOEXEC);
		ASSERT_GE(to_full.out_to, 0);
		argv_list argv{hunt, "-i", "1000", "-r", "1", "--json", dir.path + "/h.json",
			       "URG"};
		argv.insert(argv.end(), command.begin(), command.end());
		proc p = start_program(hunt, argv, to_full);
		close(to_full.out_to);
		const std::string err = read_fd(p.err, 10000);
		ASSERT_TRUE(wait_exit(p, 5000));
		EXPECT_EQ(describe_status(p.status), "exit 2");
		EXPECT_EQ(err, "brivet-hunt: write error: " + std::string(strerror(ENOSPC)) + "\n");
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		EXPECT_EQ(j["status"], 2);
	}
}

// --json - writes the JSON on standard output, the report then on error.
TEST_F(hunt_test, json_on_standard_output)
{
	const outcome o = run_hunt(
	    {"-i", "100", "-r", "1", "--json", "-", "URG", fixture, "catch=" + urg, "sleep=20"},
	    10000);
	EXPECT_EQ(exit_code(o), 0) << o.err;
	const json j = json::parse(o.out, nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.out;
	EXPECT_EQ(j["runs"].size(), 1U);
	EXPECT_NE(o.err.find("\nno faults"), std::string::npos) << o.err;
}

} // namespace

namespace {

// -n signals from the start: a command that takes the signal with
// sigtimedwait, never catching it, is tested only so.
TEST_F(hunt_test, nowait_reaches_a_command_that_takes_the_signal)
{
	const struct {
		argv_list args;
		int status;
		std::vector<int> outcomes; // runs, pass, fail, signal, hang, untested
	} cases[] = {
	    {{"-i", "1000", "-r", "2"}, 2, {2, 0, 0, 0, 0, 2}},
	    {{"-n", "-i", "1000", "-r", "2"}, 0, {2, 2, 0, 0, 0, 0}},
	};
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		argv_list args = c.args;
		args.insert(args.end(), {"--json", path, "URG", hunt_command, "sigwait"});
		const outcome o = run_hunt(args, 20000);
		EXPECT_EQ(exit_code(o), c.status) << o.out << o.err;
		EXPECT_EQ(outcomes_at(read_json(path), 1000), c.outcomes) << o.out;
	}
}

// Without /proc for its PID namespace the hunt refuses before the
// baseline, as brivet-run does; -n runs without the checks.
TEST_F(hunt_test, refuses_without_proc)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		return in_child([]() -> std::string {
			std::string fault;
			const int64_t start = now_usecs();
			const outcome o = run_hunt(
			    {"-i", "1000", "-r", "1", "URG", fixture, "catch=" + urg, "sleep=3000"},
			    10000);
			if (exit_code(o) != 2 || now_usecs() - start > 2000000 ||
			    !o.err.starts_with(
				"brivet-hunt: /proc is not mounted for this PID namespace"))
				fault +=
				    "without -n: " + std::to_string(exit_code(o)) + " " + o.err;
			// Its JSON on standard output, its report on standard error.
			const outcome n = run_hunt({"-n", "-i", "1000", "-r", "2", "--json", "-",
						    "URG", fixture, "catch=" + urg, "sleep=50"},
						   10000);
			if (exit_code(n) != 0 ||
			    outcomes_at(json::parse(n.out, nullptr, false), 1000) !=
				std::vector<int>{2, 2, 0, 0, 0, 0})
				fault += "with -n: " + std::to_string(exit_code(n)) + " " + n.out +
					 n.err;
			// -a cannot follow the processes, -n or not.
			const outcome a = run_hunt({"-a", "-n", "-i", "1000", "-r", "1", "URG",
						    fixture, "catch=" + urg, "sleep=50"},
						   10000);
			if (exit_code(a) != 2 ||
			    a.err.find("-a needs it to follow the command's processes") ==
				std::string::npos)
				fault +=
				    "with -a -n: " + std::to_string(exit_code(a)) + " " + a.err;
			return fault;
		});
	}));
}

// Without /proc for its PID namespace, -n has no sweep to contain a run:
// the kill of the run's process group does. A child the command left
// behind in its group, asleep for 3 s, neither holds up each run until
// it ends nor outlives the hunt.
TEST_F(hunt_test, run_group_is_ended_without_proc)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		return in_child([]() -> std::string {
			const int64_t started = now_usecs();
			const outcome o = run_hunt({"-n", "-i", "1000", "-r", "1", "URG", "sh",
						    "-c", "sleep 3 > /dev/null 2>&1 & sleep 0.05"},
						   20000);
			std::string fault;
			if (exit_code(o) != 0)
				fault = std::to_string(exit_code(o)) + " " + o.out + o.err + "; ";
			if (now_usecs() - started > 2000000)
				fault += "three runs took more than 2 s; ";
			// Orphans come to this process, the namespace's first; the ids
			// that /proc shows are another namespace's.
			const int64_t deadline = now_usecs() + 500000;
			pid_t got = 0;
			while ((got = waitpid(-1, nullptr, WNOHANG)) >= 0 && now_usecs() < deadline)
				if (got == 0)
					usleep(10000);
			if (got >= 0) {
				fault += "a process outlived the hunt by 0.5 s";
				kill(-1, SIGKILL);
				while (waitpid(-1, nullptr, 0) > 0) {
				}
			}
			return fault;
		});
	}));
}

// Where a hunt runs: the child's working directory (start_options takes
// a plain function).
std::string hunt_directory;

// The reproducing line reads back, in any POSIX sh, as the argv it was
// made from, byte for byte: pasted whole, with a brivet-run on PATH that
// prints its command's argv and its standard input, under dash (Debian's
// sh) and bash. It shows no byte a terminal would act on: control bytes
// and what is not UTF-8 come from printf's escapes; only a text's own
// last newlines are kept as they are. An input whose name begins with '-'
// reaches cat as a file.
TEST_F(hunt_test, reproducing_line_reads_back_as_the_argv)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	std::ofstream(dir.path + "/-in") << "input\n";
	const argv_list odd{
	    "echo",         "a b",       "it's",        "\"dq\" 'sq'", "$HOME `id` $(id)",
	    "back\\slash",  "x\ny",      "trail\n",     "\n\n",        "tab\there",
	    "a\x1b[31mb",   "\xff\xfe",  "caf\xc3\xa9", "c1 \xc2\x85", "",
	    "-leading",     "*",         "nl\n%s",      "nl\n'",       "nl\n\\",
	    "nl\n\xc3\xa9", "\x01\x02\n"};
	argv_list argv{hunt,  "-i",  "100",   "-r",           "1",       "--json", path, "--stdin",
		       "-in", "URG", fixture, "catch=" + urg, "sleep=20"};
	argv.insert(argv.end(), odd.begin(), odd.end());
	hunt_directory = dir.path;
	start_options in_dir;
	in_dir.prepare = [] {
		if (chdir(hunt_directory.c_str()) != 0)
			_exit(126);
	};
	proc hunted = start_program(hunt, argv, in_dir);
	const std::string report = read_fd(hunted.out, 10000);
	ASSERT_TRUE(wait_exit(hunted, 2000));
	EXPECT_EQ(describe_status(hunted.status), "exit 0") << report;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_EQ(j["runs"].size(), 1U);
	const std::string line = j["runs"][0]["reproduce"];
	std::string controls;
	for (const char c : line)
		if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
			controls += c;
	EXPECT_EQ(controls, "\n\n\n\n") << line;
	EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
	EXPECT_TRUE(j["runs"][0].find("reproduce_base64") == j["runs"][0].end()) << line;
	// A brivet-run that drops its options, -s, the interval and the signal.
	const std::string bin = dir.path + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
	std::ofstream(bin + "/brivet-run") << "#!/bin/sh\nshift 3\nprintf '%s\\0' \"$@\"\ncat\n";
	ASSERT_EQ(chmod((bin + "/brivet-run").c_str(), 0755), 0);
	std::string expected;
	for (const std::string &arg : argv_list{fixture, "catch=" + urg, "sleep=20"})
		expected += arg + '\0';
	for (const std::string &arg : odd)
		expected += arg + '\0';
	expected += "input\n";
	std::string script = "cd '" + dir.path + "' && PATH='" + bin + "':\"$PATH\" && ";
	script += line;
	for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
		SCOPED_TRACE(shell);
		proc p = start_program(shell, {shell, "-c", script});
		const std::string out = read_fd(p.out, 5000);
		ASSERT_TRUE(wait_exit(p, 2000));
		EXPECT_EQ(describe_status(p.status), "exit 0") << line;
		EXPECT_EQ(out, expected) << line;
	}
	// The argument that is not UTF-8 is kept, as base64, beside the text.
	ASSERT_TRUE(j["command_base64"].is_array());
	EXPECT_EQ(j["command_base64"][14], "//4=");
	EXPECT_EQ(j["command"][9], "x\ny");
}

// A run that failed in some runs of its interval alone says how often,
// as one paste of its line may not show it; one that failed in all does
// not.
TEST_F(hunt_test, failure_some_of_the_time_says_how_often)
{
	const struct {
		const char *fails; // the test of the run's count that fails it
		std::string line;
	} cases[] = {
	    {"[ $n = 2 ]", "  failed 1 of 4 at 1000 us; repeat it a few times\n"},
	    {"[ $n -ge 2 ]", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fails);
		temp_dir dir;
		const std::string count = dir.path + "/count";
		// Runs 0 and 1 are the baselines.
		std::string script = "trap : URG; n=$(cat '" + count;
		script.append("' 2>/dev/null || echo 0); echo $((n + 1)) > '").append(count);
		script.append("'; sleep 0.1; if ").append(c.fails).append("; then exit 4; fi");
		const outcome o =
		    run_hunt({"-i", "1000", "-r", "4", "URG", "sh", "-c", script}, 30000);
		EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
		const std::string head = "first fail: 1000 us, run 1: exit 4\n  ";
		const size_t at = o.out.find(head);
		ASSERT_NE(at, std::string::npos) << o.out;
		const size_t next = o.out.find('\n', at + head.size()) + 1;
		EXPECT_EQ(o.out.substr(next, c.line.size()), c.line) << o.out;
		EXPECT_EQ(o.out.find("repeat it") != std::string::npos, !c.line.empty()) << o.out;
	}
}

// The line that reproduces a run, pasted where PATH has no brivet-run,
// runs the hunt's own, and gives the command its streams as the run had
// them: standard input /dev/null, and with --stdout-file a file, whatever
// the paster's were (here pipes). The command exits 5 where they differ,
// 3 at a signal, as in the hunt.
TEST_F(hunt_test, reproducing_line_runs_the_hunts_brivet_run_as_the_run_was)
{
	const std::string script = "trap 'exit 3' URG; [ -c /dev/stdin ] && [ -f /dev/stdout ] || "
				   "exit 5; sleep 0.3";
	const std::string plain = "/usr/bin:/bin";
	proc hunted =
	    start_program("/usr/bin/env", {"env", "PATH=" + plain, hunt, "--stdout-file", "-i",
					   "1000", "-r", "1", "URG", "sh", "-c", script});
	const std::string report = read_fd(hunted.out, 20000);
	ASSERT_TRUE(wait_exit(hunted, 2000));
	EXPECT_EQ(describe_status(hunted.status), "exit 1") << report;
	const std::string head = "first fail: 1000 us, run 1: exit 3\n  ";
	const size_t at = report.find(head);
	ASSERT_NE(at, std::string::npos) << report;
	const std::string line =
	    report.substr(at + head.size(), report.find('\n', at + head.size()) - at - head.size());
	EXPECT_EQ(line.rfind(build_dir + "/brivet-run -s 1000 SIGURG sh -c ", 0), 0U) << line;
	temp_dir tmp;
	proc p = start_program(
	    "/bin/sh",
	    {"sh", "-c", "export PATH=" + plain + " TMPDIR='" + tmp.path + "'; " + line});
	(void)read_fd(p.out, 10000);
	ASSERT_TRUE(wait_exit(p, 2000));
	EXPECT_EQ(describe_status(p.status), "exit 3") << line;
}

// --json-lines: a complete object a line, the head's, the baseline's,
// each run's as it ends, the summary last. A hunt killed by SIGKILL
// leaves every line it wrote whole, as a script reading it meanwhile sees
// them; one that ends writes the summary last.
TEST_F(hunt_test, json_lines_read_at_any_point)
{
	const auto read_lines = [](const std::string &path) {
		std::vector<json> lines;
		std::ifstream in(path);
		for (std::string line; std::getline(in, line);)
			lines.push_back(json::parse(line, nullptr, false));
		return lines;
	};
	for (const bool killed : {true, false}) {
		SCOPED_TRACE(killed ? "killed" : "ended");
		subreaper_guard guard;
		temp_dir dir;
		const std::string path = dir.path + "/h.jsonl";
		proc p = start_program(hunt, {hunt, "-q", "-i", "1000", "-r", killed ? "20" : "2",
					      "--json-lines", path, "URG", "sh", "-c",
					      "trap : URG; sleep 0.2"});
		if (killed) {
			// The head, the baseline and a run.
			const int64_t until = now_usecs() + 10000000;
			while (read_lines(path).size() < 3 && now_usecs() < until)
				sleep_ms(20);
			kill(p.pid, SIGKILL);
		}
		(void)read_fd(p.out, 20000);
		ASSERT_TRUE(wait_exit(p, 2000));
		const std::vector<json> lines = read_lines(path);
		ASSERT_GE(lines.size(), killed ? 3U : 5U);
		for (const json &line : lines)
			EXPECT_TRUE(line.is_object()) << line.dump();
		EXPECT_EQ(lines[0]["format"], 3);
		EXPECT_TRUE(lines[1]["baseline"].is_object()) << lines[1].dump();
		EXPECT_EQ(lines[2]["usecs"], 1000) << lines[2].dump();
		EXPECT_EQ(lines.back().contains("totals"), !killed) << lines.back().dump();
		if (!killed) {
			EXPECT_EQ(lines.size(), 5U);
			EXPECT_EQ(lines.back()["status"], 0);
			EXPECT_EQ(lines.back()["totals"][0]["runs"], 2);
		}
	}
}

// A hung command that hides its /proc files from the hunt (undumpable,
// the hunt another user): the diagnosis says what it could not read, and
// why.
TEST_F(hunt_test, unreadable_diagnosis_says_why)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root, to run the hunt as another user";
	subreaper_guard guard;
	start_options options;
	options.prepare = [] {
		if (setgid(other_uid) != 0 || setuid(other_uid) != 0)
			_exit(99);
	};
	proc p = start_program(
	    hunt, {hunt, "-i", "1000", "-r", "1", "-t", "2", "URG", hunt_command, "undumpable"},
	    options);
	// A bound of 2 s: the baseline's exec alone may take a loaded machine
	// some tenths of a second.
	const std::string out = read_fd(p.out, 15000);
	ASSERT_TRUE(wait_exit(p, 2000));
	EXPECT_EQ(describe_status(p.status), "exit 1") << out;
	EXPECT_NE(out.find("brivet-hunt: hang at 1000 us, run 1, after 2."), std::string::npos)
	    << out;
	EXPECT_NE(out.find("    could not read syscall: Permission denied\n"), std::string::npos)
	    << out;
	EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

} // namespace

namespace {

bool pid_max_per_namespace()
{
	struct utsname u {};
	if (uname(&u) != 0)
		return false;
	char *dot = nullptr;
	const long major = strtol(u.release, &dot, 10);
	const long minor = *dot == '.' ? strtol(dot + 1, nullptr, 10) : 0;
	return major > 6 || (major == 6 && minor >= 14);
}

// Bystanders, each living 200 ms, 50 at a time, until stop is readable;
// writes to report how many of them died by SIGKILL.
[[noreturn]] void bystanders(int stop, int report)
{
	int killed = 0;
	int living = 0;
	const int64_t until = now_usecs() + 45000000;
	char c = 0;
	while (now_usecs() < until && read(stop, &c, 1) < 0) {
		while (living < 50) {
			const pid_t b = fork();
			if (b == 0) {
				sleep_ms(200);
				_exit(0);
			}
			if (b < 0)
				break;
			living++;
		}
		int status = 0;
		if (waitpid(-1, &status, 0) > 0) {
			living--;
			if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
				killed++;
		}
	}
	while (waitpid(-1, nullptr, 0) > 0) {
	}
	(void)!write(report, &killed, sizeof killed);
	_exit(0);
}

// The name and the parent of pid, from its stat in this namespace's /proc;
// an empty name when it is gone.
std::pair<std::string, pid_t> name_and_parent(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(in, line);
	const size_t open = line.find('(');
	const size_t close = line.rfind(')');
	if (open == std::string::npos || close == std::string::npos)
		return {"", 0};
	std::istringstream rest(line.substr(close + 2));
	std::string state;
	pid_t parent = 0;
	rest >> state >> parent;
	return {line.substr(open + 1, close - open - 1), parent};
}

// The race the sweep's check of the parent closes, made certain: a hung
// baseline's sweep is held at its pidfd_open of a sleep in a session of
// its own, below a shell that waits for it, then sleeps on. Meanwhile the
// sleep is killed and reaped by that shell, and a bystander of this
// process takes its id. Let go, the pidfd pins the bystander, whose parent
// is not the shell: the sweep must leave it alone.
TEST_F(hunt_test, sweep_kills_no_bystander_that_took_a_held_id)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("SKIP: mounts not private: ") + strerror(errno);
		return in_child([]() -> std::string {
			if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
				return std::string("SKIP: no /proc of its own: ") + strerror(errno);
			if (!std::ofstream("/proc/sys/kernel/ns_last_pid"))
				return "SKIP: ns_last_pid cannot be written";
			const int listener = hold(SYS_pidfd_open);
			if (listener < 0)
				return std::string("SKIP: no seccomp listener: ") + strerror(errno);
			proc p = start_program(
			    hunt, {hunt, "-t", "0.3", "-i", "1000", "-r", "1", "URG", "sh", "-c",
				   "setsid sh -c 'sleep 20 & wait; sleep 20' & sleep 20"});
			// The shell in a session of its own outlives the kill of the
			// run's group; the sweep's first pidfd_open of a sleep below a
			// shell is of its sleep.
			pid_t sleeper = 0;
			struct seccomp_notif call {};
			const int64_t deadline = now_usecs() + 10000000;
			while (sleeper == 0 && now_usecs() < deadline &&
			       wait_held(listener, 5000, &call)) {
				const auto pid = static_cast<pid_t>(call.data.args[0]);
				const auto [name, parent] = name_and_parent(pid);
				if (name == "sleep" && name_and_parent(parent).first == "sh")
					sleeper = pid;
				else
					release(listener, call.id);
			}
			if (sleeper == 0) {
				end_children();
				return "the sweep never opened a pidfd on the sleep";
			}
			kill(sleeper, SIGKILL);
			const int64_t reaped_by = now_usecs() + 2000000;
			while (kill(sleeper, 0) == 0 && now_usecs() < reaped_by)
				usleep(1000);
			std::ofstream("/proc/sys/kernel/ns_last_pid") << sleeper - 1;
			const pid_t bystander = fork();
			if (bystander == 0) {
				sleep_ms(1000);
				_exit(0);
			}
			release(listener, call.id);
			std::thread releaser([listener] {
				struct seccomp_notif more {};
				while (wait_held(listener, 2000, &more))
					release(listener, more.id);
			});
			int status = 0;
			waitpid(bystander, &status, 0);
			read_fd(p.out, 10000);
			wait_exit(p, 10000);
			releaser.join();
			end_children();
			if (bystander != sleeper)
				return "SKIP: the bystander did not take the id " +
				       std::to_string(sleeper);
			if (!WIFEXITED(status))
				return "the bystander with the held id was killed: " +
				       describe_status(status);
			return "";
		});
	}));
}

// In a PID namespace with few ids, where a hung run's tree frees ids all
// the time and bystanders take them: the hunt kills no bystander over
// several hangs, for it kills nothing through an id read earlier. The bound,
// 2 s, is one that the fork storm leaves a loaded machine's baseline. The
// hunt, its three hung trees of a hundred churners ended and described,
// took 12 s across 15 CPUs and up to 25 s on two busy ones: it is
// given 45 s, and the bystanders churn as long.
TEST_F(hunt_test, a_hang_kills_no_bystander_that_took_a_freed_id)
{
	EXPECT_CHILD_PASSES(in_child(
	    []() -> std::string {
		    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			    return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		    return in_child(
			[]() -> std::string {
				if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) !=
					0 ||
				    mount("proc", "/proc", "proc", 0, nullptr) != 0)
					return std::string("SKIP: cannot mount /proc: ") +
					       strerror(errno);
				// Before Linux 6.14 pid_max is the whole machine's: not
				// to be touched.
				if (!pid_max_per_namespace())
					return "SKIP: pid_max is the machine's before Linux 6.14";
				{
					std::ofstream pid_max("/proc/sys/kernel/pid_max");
					pid_max << "4000\n";
					pid_max.close();
					if (!pid_max)
						return "SKIP: pid_max is not this namespace's";
				}
				int stop[2];
				int report[2];
				if (pipe2(stop, O_NONBLOCK) != 0 || pipe(report) != 0)
					return "pipe";
				const pid_t churner = fork();
				if (churner == 0) {
					close(stop[1]);
					close(report[0]);
					bystanders(stop[0], report[1]);
				}
				close(stop[0]);
				close(report[1]);
				temp_dir dir;
				const std::string path = dir.path + "/h.json";
				const outcome o =
				    run_hunt({"-i", "1000", "-r", "3", "-t", "2", "--json", path,
					      "URG", hunt_command, "churn", "100"},
					     45000);
				(void)!write(stop[1], "x", 1);
				int killed = -1;
				(void)!read(report[0], &killed, sizeof killed);
				while (waitpid(churner, nullptr, 0) < 0 && errno == EINTR) {
				}
				std::string fault;
				const std::vector<int> counts = outcomes_at(read_json(path), 1000);
				if (exit_code(o) != 1 || counts.size() != 6 || counts[0] != 3 ||
				    counts[4] != 3)
					fault += "not three hangs: " + o.out + o.err;
				if (killed != 0)
					fault += std::to_string(killed) + " bystanders killed";
				return fault;
			},
			60000);
	    },
	    60000));
}

} // namespace

namespace {

// A file of count bytes that are not all alike, in dir.
std::string input_file(const temp_dir &dir, size_t count)
{
	std::string path = dir.path + "/in";
	std::ofstream out(path, std::ios::binary);
	for (size_t i = 0; i < count; i++)
		out.put(static_cast<char>((i * 7 + i / 4096) & 0xff));
	return path;
}

// The output's hash is xxh64, which a user can check: stdout_xxh64 is what
// xxhsum -H64 prints for the same bytes, through the pipe or the file, for
// output many reads long and for none.
TEST_F(hunt_test, output_hash_is_what_xxhsum_prints)
{
	proc which = start_program("/bin/sh", {"sh", "-c", "command -v xxhsum"});
	const std::string found = read_fd(which.out, 5000);
	ASSERT_TRUE(wait_exit(which, 5000));
	if (found.empty())
		GTEST_SKIP() << "xxhsum not found (Debian: apt-get install xxhash)";
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const struct {
		const char *what;
		argv_list options;
		std::string script;
	} cases[] = {
	    {"pipe", {}, "seq 1 100000"},
	    {"file", {"--stdout-file"}, "seq 1 100000"},
	    {"no output", {}, "true"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		proc sum = start_program("/bin/sh", {"sh", "-c", c.script + " | xxhsum -H64"});
		const std::string line = read_fd(sum.out, 10000);
		ASSERT_TRUE(wait_exit(sum, 5000));
		ASSERT_GE(line.size(), 16U) << line;
		const std::string want = line.substr(0, 16);
		const std::string path = dir.path + "/h.json";
		argv_list args{"-n", "-i", "1000", "-r", "2", "--json", path};
		args.insert(args.end(), c.options.begin(), c.options.end());
		args.insert(args.end(), {"URG", "sh", "-c", c.script});
		const outcome o = run_hunt(args, 20000);
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out << o.err;
		EXPECT_EQ(j["baseline"]["stdout_xxh64"], want) << o.out << o.err;
		ASSERT_EQ(j["runs"].size(), 2U) << o.out << o.err;
		for (const json &r : j["runs"])
			EXPECT_EQ(r["stdout_xxh64"], want) << r.dump();
	}
}

// --stdin feeds each run through a pipe of its own; the output comes back
// through another, counted and hashed: a copy that takes EINTR for the
// end of its input is caught by what it wrote, though it exits 0, and the
// sound copy passes, four at a time, every run given the whole file.
TEST_F(hunt_test, output_that_differs_is_a_fault)
{
	temp_dir dir;
	constexpr long size = 8000000;
	const std::string in = input_file(dir, size);
	const struct {
		argv_list args;
		int status;
	} cases[] = {
	    // Twelve runs: on a busy machine a run may see no signal land in
	    // a read of the empty pipe, and the fault must show in one of them.
	    {{"-i", "100", "-r", "12", "URG", hunt_command, "copy-lossy"}, 1},
	    {{"--no-compare", "-i", "100", "-r", "4", "URG", hunt_command, "copy-lossy"}, 0},
	    {{"-j", "4", "-i", "100", "-r", "8", "URG", hunt_command, "copy"}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		const std::string path = dir.path + "/h.json";
		argv_list args{"--stdin", in, "--json", path};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const outcome o = run_hunt(args, 30000);
		EXPECT_EQ(exit_code(o), c.status) << o.out << o.err;
		// Shorter, and where it parts is past what is kept of either.
		if (c.status == 1) {
			EXPECT_NE(o.out.find(" bytes of the baseline's 8000000\n"),
				  std::string::npos)
			    << o.out;
		}
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object());
		// The line that reproduces the fault feeds the file through a pipe,
		// as the hunt did: read from the file itself, the copy is never
		// cut short.
		EXPECT_EQ(j["faults"].is_null(), c.status == 0) << j["faults"].dump();
		if (c.status == 1) {
			ASSERT_TRUE(j["first_fault"].is_object()) << o.out;
			// A fault of its output alone: it exited as the baseline did.
			EXPECT_EQ(j["first_fault"]["outcome"], "fail");
			int output_faults = 0;
			for (const json &r : j["runs"])
				output_faults += r["outcome"] == "fail" &&
						 r["status"] == exited(0) &&
						 r["output_differs"] == true;
			EXPECT_GE(output_faults, 1) << o.out;
			EXPECT_EQ(j["first_fault"]["reproduce"].get<std::string>().rfind(
				      "cat " + in + " | brivet-run -s 100 ", 0),
				  0U)
			    << j["first_fault"].dump();
		}
		// The table's out and the totals count the runs that differ;
		// not compared, both say so.
		// Not compared, a run has no output_differs: looked up, not indexed,
		// as a const json's [] of a missing key is undefined (an assertion
		// where NDEBUG is not set, as in a distribution's build).
		int differing = 0;
		for (const json &r : j["runs"]) {
			const auto it = r.find("output_differs");
			differing += it != r.end() && *it == true ? 1 : 0;
		}
		const bool compared = c.args[0] != "--no-compare";
		EXPECT_EQ(table_cell(o.out, 100, "out"), compared ? std::to_string(differing) : "-")
		    << o.out;
		EXPECT_EQ(j["totals"][0]["output_differs"],
			  compared ? json(differing) : json(nullptr));
		EXPECT_EQ(table_cell(o.out, 100, "check"), "-") << o.out;
		for (const json &r : j["runs"]) {
			// Lossy or not, a run differs exactly when it wrote less.
			if (c.args[0] == "-i") {
				EXPECT_EQ(r["output_differs"], r["stdout_bytes"] != size)
				    << r.dump();
			}
			if (c.args[0] == "-j") {
				EXPECT_EQ(r["stdout_bytes"], size) << r.dump();
				EXPECT_EQ(r["output_differs"], false) << r.dump();
			}
		}
	}
}

// Output of the baseline's length that differs in its last byte, one
// past a whole word of the hash, is a fault: the shell's trap turns the
// 0 it prints into a 1.
TEST_F(hunt_test, output_that_differs_in_its_last_byte_is_a_fault)
{
	const outcome o = run_hunt({"-i", "1000", "-r", "2", "URG", "sh", "-c",
				    "trap 'c=1' URG; c=0; sleep 0.05; printf aaaaaaaa$c"},
				   20000);
	EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_NE(o.out.find(
		      " exit 0; output differs: 9 bytes, as the baseline's, differing from byte 9"),
		  std::string::npos)
	    << o.out;
}

// stdout_hash is an equality check of the output, its length included: no
// two of these outputs share one, though zero bytes add nothing to a word.
TEST_F(hunt_test, stdout_hash_tells_outputs_apart)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const char *outputs[] = {"", "\\0", "\\0\\0\\0\\0\\0\\0\\0\\0", "a", "b"};
	std::set<std::string> hashes;
	for (const char *output : outputs) {
		const std::string path = dir.path + "/h.json";
		const outcome o =
		    run_hunt({"--json", path, "-i", "1000", "-r", "1", "URG", "sh", "-c",
			      std::string("trap : URG; printf '") + output + "'"},
			     20000);
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out << o.err;
		hashes.insert(j["baseline"]["stdout_xxh64"].get<std::string>());
	}
	EXPECT_EQ(hashes.size(), std::size(outputs));
}

// The command holds its three streams alone, nothing of the hunt's, the
// keeper's or --json's, whatever the hunt itself inherited: each run lists
// its shell's descriptors in a file of its own (through a pipe: dash
// moves its own standard output aside to redirect it). And it starts
// with no signal blocked, baseline or not, though the hunt's starter
// blocked SIGUSR2 and SIGWINCH: grep, which dash would clear the mask
// for, fails the baseline or the run otherwise.
TEST_F(hunt_test, command_starts_with_nothing_of_the_hunt)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string lists = dir.path + "/fds";
	ASSERT_EQ(mkdir(lists.c_str(), 0700), 0);
	start_options blocking;
	blocking.prepare = [] {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGUSR2);
		sigaddset(&set, SIGWINCH);
		sigprocmask(SIG_BLOCK, &set, nullptr);
	};
	const outcome o = run_hunt(
	    {"--json", dir.path + "/h.json", "-j", "2", "-i", "1000", "-r", "2", "URG", "sh", "-c",
	     "trap : URG; sleep 0.05; ls /proc/$$/fd | cat > \"" + lists + "/$$\""},
	    20000, blocking);
	EXPECT_NE(exit_code(o), 2) << o.out << o.err;
	int runs = 0;
	for (const auto &entry : std::filesystem::directory_iterator(lists)) {
		EXPECT_EQ(read_file(entry.path()), "0\n1\n2\n") << entry.path();
		runs++;
	}
	// Two baselines and two runs.
	EXPECT_EQ(runs, 4);
	const std::string path = dir.path + "/mask.json";
	const outcome mask = run_hunt({"--json", path, "-n", "-i", "1000", "-r", "2", "URG", "grep",
				       "-q", "SigBlk:.0000000000000000$", "/proc/self/status"},
				      20000, blocking);
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << mask.out << mask.err;
	EXPECT_EQ(j["baseline"]["status"]["exit"], 0) << j["baseline"].dump();
	ASSERT_EQ(j["runs"].size(), 2U) << mask.out;
	for (const json &r : j["runs"])
		EXPECT_EQ(r["status"]["exit"], 0) << r.dump();
}

// A run that a signal ended is a fault of its own kind, named by the
// signal, not an exit: the shell's trap kills it with SIGUSR1 once a
// SIGURG came, where the baseline exits 0.
TEST_F(hunt_test, run_ended_by_a_signal_is_said_so)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt({"--json", path, "-i", "1000", "-r", "2", "URG", "sh", "-c",
				    "trap 'trap - USR1; kill -USR1 $$' URG; sleep 0.1"},
				   20000);
	EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_NE(o.out.find("\nfirst signal: 1000 us, run "), std::string::npos) << o.out;
	EXPECT_NE(o.out.find(": ended by SIGUSR1\n"), std::string::npos) << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	int signalled = 0;
	for (const json &r : j["runs"]) {
		if (r["outcome"] == "pass")
			continue;
		signalled++;
		EXPECT_EQ(r["outcome"], "signal") << r.dump();
		EXPECT_EQ(r["status"]["signal"], "SIGUSR1") << r.dump();
		EXPECT_TRUE(r["status"]["exit"].is_null()) << r.dump();
	}
	EXPECT_GE(signalled, 1) << o.out;
}

// An output that differs says how: its size against the baseline's, and
// where it parts from it, counted from 1 as cmp counts, where the ends
// kept of both hold it; a run's shorter output that is the baseline's
// start parts nowhere within it. Its end is shown as lines where it is
// text, else by its size and where the JSON has it.
TEST_F(hunt_test, output_that_differs_says_how)
{
	const struct {
		std::string signalled; // printf's format once a signal has come
		std::string baseline;  // and without signals
		std::string line;
		std::string shown;
	} cases[] = {
	    {"helXo", "hello", "5 bytes, as the baseline's, differing from byte 4\n",
	     "  standard output, last lines:\n    helXo\n"},
	    {"hel", "hello", "3 bytes of the baseline's 5\n",
	     "  standard output, last lines:\n    hel\n"},
	    {"hello, world", "hello", "12 bytes of the baseline's 5\n",
	     "  standard output, last lines:\n    hello, world\n"},
	    {"jello, world", "hello", "12 bytes of the baseline's 5, differing from byte 1\n",

	     "  standard output, last lines:\n    jello, world\n"},
	    {"\\000\\001\\377\\003", "\\000\\001\\002\\003",
	     "4 bytes, as the baseline's, differing from byte 3\n",
	     "  standard output: not text, 4 bytes, differing from byte 3; its last 4 bytes are "
	     "the JSON's stdout_base64 (--json)\n"},
	    {"\\000", "hello", "1 bytes of the baseline's 5, differing from byte 1\n",
	     "  standard output: not text, 1 bytes, differing from byte 1; its last 1 bytes are "
	     "the JSON's stdout (--json)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.signalled);
		const outcome o =
		    run_hunt({"-i", "100", "-r", "1", "URG", "sh", "-c",
			      "trap 'x=1' URG; sleep 0.2; if [ -n \"$x\" ]; then printf \"" +
				  c.signalled + "\"; else printf \"" + c.baseline + "\"; fi"},
			     20000);
		EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
		EXPECT_NE(
		    o.out.find("first fail: 100 us, run 1: exit 0; output differs: " + c.line),
		    std::string::npos)
		    << o.out;
		EXPECT_NE(o.out.find("  standard error: empty\n" + c.shown), std::string::npos)
		    << o.out;
	}
}

// A writer whose 4 KiB writes to the output pipe a signal cuts short
// while the pipe is full, which takes EINTR for an error, is caught; its
// sound form, which retries, passes; and to a file (--stdout-file), where
// no write is cut short, the same writer passes: the fault needs the pipe.
TEST_F(hunt_test, writer_that_fails_on_eintr_writing_a_pipe)
{
	const struct {
		argv_list options;
		std::string mode;
		int status;
		std::string line;
	} cases[] = {
	    {{}, "write-fails", 1, " exit 1; output differs: "},
	    {{}, "write", 0, "\nno faults"},
	    {{"--stdout-file"}, "write-fails", 0, "\nno faults"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode + (c.options.empty() ? "" : " " + c.options[0]));
		argv_list args = c.options;
		args.insert(args.end(), {"-i", "10,100", "-r", "8", "URG", hunt_command, c.mode});
		const outcome o = run_hunt(args, 30000);
		// A run too short to be signalled is untested (status 2), which
		// a loaded machine may leave; no fault is what matters.
		if (c.status == 0)
			EXPECT_TRUE(exit_code(o) == 0 || exit_code(o) == 2) << o.out << o.err;
		else
			EXPECT_EQ(exit_code(o), c.status) << o.out << o.err;
		EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
		if (c.status == 1) {
			EXPECT_NE(o.out.find("hunt_command: write: Interrupted system call\n"),
				  std::string::npos)
			    << o.out;
		}
	}
}

// A program whose output varies by itself is not compared, and the report
// says so once.
TEST_F(hunt_test, output_that_varies_without_signals_is_not_compared)
{
	const outcome o = run_hunt(
	    {"-i", "1000", "-r", "2", "URG", "sh", "-c", "trap : URG; date +%N; sleep 0.05"},
	    20000);
	EXPECT_NE(exit_code(o), 1) << o.out << o.err;
	const std::string line = "output varies without signals (";
	const size_t at = o.out.find(line);
	EXPECT_NE(at, std::string::npos) << o.out;
	EXPECT_EQ(o.out.find(line, at + 1), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("): not compared\n"), std::string::npos) << o.out;
}

// An input that cannot be read as a file is refused before anything runs:
// a directory opens, but every read of it fails, and each run would read
// nothing and pass; a socket does not open.
TEST_F(hunt_test, stdin_that_cannot_be_read_is_refused)
{
	temp_dir dir;
	const std::string socket_path = dir.path + "/sock";
	// The socket's file stays once the socket is closed, and opens no more.
	struct sockaddr_un address {};
	address.sun_family = AF_UNIX;
	ASSERT_LT(socket_path.size(), sizeof address.sun_path);
	memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
	const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	const int bound =
	    listener < 0
		? -1
		: bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
	if (listener >= 0)
		close(listener);
	ASSERT_EQ(bound, 0) << strerror(errno);
	const struct {
		std::string path;
		int error;
	} cases[] = {
	    {"/nonexistent/in", ENOENT},
	    {dir.path, EISDIR},
	    {socket_path, ENXIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		const outcome o = run_hunt({"--stdin", c.path, "URG", fixture, "sleep=3000"}, 5000);
		EXPECT_EQ(exit_code(o), 2);
		EXPECT_EQ(o.err, "brivet-hunt: '" + c.path + "': " + strerror(c.error) + "\n");
	}
}

// An input that can no longer be read when a run feeds it (here the first
// baseline made it a directory) is brivet-hunt's own failure, not an input
// that ended: the run was not given it.
TEST_F(hunt_test, stdin_that_a_run_cannot_read_is_the_hunts_failure)
{
	temp_dir dir;
	const std::string in = dir.path + "/in";
	std::ofstream(in) << "some input\n";
	const outcome o = run_hunt(
	    {"-i", "1000", "-r", "1", "--stdin", in, "URG", "sh", "-c",
	     "cat >/dev/null; test -d '" + in + "' || { rm '" + in + "' && mkdir '" + in + "'; }"},
	    10000);
	EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
	EXPECT_NE(o.err.find(in + ": " + strerror(EISDIR)), std::string::npos) << o.err;
}

} // namespace

namespace {

// --prepare and --check around every run, each run with a directory of
// its own in BRIVET_RUN_DIR, four at a time: a copy that takes EINTR for
// the end of its input fails its check, the sound one passes, and no
// directory is left behind.
TEST_F(hunt_test, check_fails_a_run_that_cut_its_copy_short)
{
	temp_dir dir;
	temp_dir tmp;
	env_guard tmpdir("TMPDIR", tmp.path.c_str());
	constexpr long size = 8000000;
	const std::string in = input_file(dir, size);
	const struct {
		std::string mode;
		int status;
	} cases[] = {
	    {"copy-lossy", 1},
	    {"copy", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		const std::string path = dir.path + "/h.json";
		const outcome o = run_hunt(
		    {"-j", "4", "-i", "100", "-r", "8", "--no-compare", "--json", path, "--stdin",
		     in, "--prepare", "touch \"$BRIVET_RUN_DIR/ready\"", "--check",
		     "test -f \"$BRIVET_RUN_DIR/ready\" && cmp -s '" + in +
			 "' \"$BRIVET_RUN_DIR/out\"",
		     "URG", "sh", "-c",
		     "exec '" + hunt_command + "' " + c.mode + " > \"$BRIVET_RUN_DIR/out\""},
		    60000);
		EXPECT_EQ(exit_code(o), c.status) << o.out << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		EXPECT_EQ(j["faults"].is_null(), c.status == 0) << j["faults"].dump();
		// Every failed run failed its check, as cmp fails, and the totals
		// say how many; not compared, no run's output differs.
		int failed = 0;
		for (const json &r : j["runs"]) {
			if (r["outcome"] != "fail")
				continue;
			failed++;
			EXPECT_EQ(r.value("check", json::object()).value("status", json()), 1)
			    << r.dump();
		}
		EXPECT_EQ(failed > 0, c.status == 1) << o.out;
		ASSERT_EQ(j["totals"].size(), 1U);
		EXPECT_EQ(j["totals"][0]["check_failed"], failed) << j["totals"].dump();
		EXPECT_EQ(j["totals"][0]["fail"], failed) << j["totals"].dump();
		EXPECT_TRUE(j["totals"][0]["output_differs"].is_null()) << j["totals"].dump();
		EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "run directories left";
	}
}

// A check or prepare that ends by a signal says so; one held past the
// bound is said not to have ended. The baseline's own check and prepare
// show it, and its JSON; a check that failed, its own standard error.
TEST_F(hunt_test, check_and_prepare_say_how_they_ended)
{
	const struct {
		argv_list options;
		std::string line;
		json killed_by;
		json status;
	} cases[] = {
	    {{"--check", "kill -KILL $$"},
	     "brivet-hunt: baseline failed: exit 0; check ended by SIGKILL\n",
	     "SIGKILL",
	     nullptr},
	    {{"-t", "0.5", "--check", "sleep 10"},
	     "brivet-hunt: baseline failed: exit 0; check did not end\n",
	     nullptr,
	     nullptr},
	    {{"--check", "echo no such file >&2; exit 129"},
	     "brivet-hunt: baseline failed: exit 0; check failed: exit 129\n"
	     "  standard error: empty\n"
	     "  the check's standard error, last lines:\n"
	     "    no such file\n",
	     nullptr,
	     129},
	    {{"--prepare", "kill -TERM $$"},
	     "brivet-hunt: the baseline: --prepare ended by SIGTERM\n",
	     nullptr,
	     nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		temp_dir dir;
		argv_list args{"-i", "1000", "-r", "1", "--json", dir.path + "/h.json"};
		args.insert(args.end(), c.options.begin(), c.options.end());
		args.insert(args.end(), {"URG", "true"});
		const outcome o = run_hunt(args, 10000);
		EXPECT_EQ(exit_code(o), 2);
		EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		if (c.options[c.options.size() - 2] == "--check") {
			EXPECT_EQ(j["baseline"]["check"]["status"], c.status);
			EXPECT_EQ(j["baseline"]["check"].value("killed_by", json("absent")),
				  c.killed_by);
		}
	}
}

// A bound so short that it has passed before the command could end: a
// command that ended, by itself, before the keeper killed it did not hang,
// and no hang is said of a command that had ended.
TEST_F(hunt_test, command_that_ended_is_not_hung_however_short_the_bound)
{
	const outcome o =
	    run_hunt({"-t", "0.0000001", "-i", "100", "-r", "2", "URG", "true"}, 20000);
	const std::string all = o.out + o.err;
	EXPECT_EQ(all.find("'true' zombie"), std::string::npos) << all;
}

// The reproducing line of a run judged by --prepare and --check runs them
// as the hunt did: pasted into sh, with a fresh BRIVET_RUN_DIR, the
// prepare before the run and the check after it, whose status is the
// line's (4: the prepare ran, the run was cut short), and the paster's own
// environment is left without BRIVET_RUN_DIR.
TEST_F(hunt_test, reproducing_line_runs_the_prepare_and_the_check)
{
	temp_dir dir;
	temp_dir tmp;
	const std::string path = dir.path + "/h.json";
	const std::string check =
	    "test -n \"$BRIVET_RUN_DIR\" || exit 5; test -f \"$BRIVET_RUN_DIR/ready\" || exit 3; "
	    "test -f \"$BRIVET_RUN_DIR/done\" || exit 4";
	const outcome o =
	    run_hunt({"-i", "1000", "-r", "2", "--json", path, "--prepare",
		      "touch \"$BRIVET_RUN_DIR/ready\"", "--check", check, "URG", "sh", "-c",
		      "trap 'exit 0' URG; sleep 1 & wait; touch \"$BRIVET_RUN_DIR/done\""},
		     20000);
	EXPECT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_NE(o.out.find("; check failed: exit 4\n"), std::string::npos) << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_TRUE(j["first_fault"].is_object()) << o.out;
	const std::string line = j["first_fault"]["reproduce"];
	const std::string bin = std::filesystem::path(hunt).parent_path();
	proc p = start_program(
	    "/bin/sh", {"sh", "-c",
			"export TMPDIR='" + tmp.path + "' PATH='" + bin + "':\"$PATH\"; " + line +
			    "; status=$?; echo \"${BRIVET_RUN_DIR-unset}\"; exit $status"});
	const std::string out = read_fd(p.out, 10000);
	ASSERT_TRUE(wait_exit(p, 2000));
	EXPECT_EQ(describe_status(p.status), "exit 4") << line;
	EXPECT_EQ(out, "unset\n") << line;
	EXPECT_FALSE(std::filesystem::is_empty(tmp.path)) << "no run directory made: " << line;
}

} // namespace

namespace {

// A program that finishes far faster under signals (a trap that exits
// cuts its wait short) is marked odd, not failed, on the summary line too;
// with --time-is-fault it is a fault. One whose trap exits 3 failed, and
// is not listed as odd as well. The wait is 4 s: a run is odd below a
// third of it, and on a busy machine a run's start alone took more than a
// third of 0.5 s, and once of 2 s.
TEST_F(hunt_test, run_far_faster_than_the_baseline_is_odd)
{
	const struct {
		argv_list options;
		const char *trap_exit;
		int status;
		size_t odd;
		std::string summary; // the start of the summary line, where no fault
	} cases[] = {
	    {{}, "0", 0, 2, "\nno faults; 2 of 2 runs odd: "},
	    {{"--time-is-fault"}, "0", 1, 2, ""},
	    {{}, "3", 1, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.status) + " " + c.trap_exit);
		temp_dir dir;
		argv_list args = c.options;
		// One baseline, as the output is not compared.
		args.insert(args.end(),
			    {"--no-compare", "-i", "1000", "-r", "2", "--json",
			     dir.path + "/h.json", "URG", "sh", "-c",
			     std::string("trap 'exit ") + c.trap_exit + "' URG; sleep 4 & wait"});
		const outcome o = run_hunt(args, 20000);
		EXPECT_EQ(exit_code(o), c.status) << o.out << o.err;
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		if (c.status == 1) {
			EXPECT_EQ(j["faults"], json::parse(R"({"from": 1000, "to": 1000})"));
		} else {
			EXPECT_NE(o.out.find(c.summary), std::string::npos) << o.out;
		}
		EXPECT_EQ(j["odd"].size(), c.odd) << j["odd"].dump();
		EXPECT_EQ(j["totals"][0]["odd"], c.odd);
		EXPECT_EQ(table_cell(o.out, 1000, "odd"), std::to_string(c.odd)) << o.out;
		EXPECT_EQ(o.out.find("\nodd: 1000 us, run 1: ") != std::string::npos, c.odd > 0)
		    << o.out;
		if (c.odd == 0)
			continue;
		EXPECT_EQ(j["totals"][0]["pass"], 2);
		EXPECT_NE(o.out.find(" times faster than the baseline ("), std::string::npos)
		    << o.out;
		// The summary names the factors and the option, and only where
		// odd runs are not already faults.
		EXPECT_EQ(o.out.find(" times faster than the baseline (--time-is-fault makes them "
				     "faults)\n") != std::string::npos,
			  c.status == 0)
		    << o.out;
		EXPECT_EQ(j["faults"].is_null(), c.status == 0) << j["faults"].dump();
	}
}

// One run far slower than the others at its interval (the second, which
// sleeps 3 s, the others 0.1 s) is marked odd against their median, among
// three runs as among four: three are enough peers. At a load of 78 the
// others' median reached more than 0.4 s, and 1 s was not odd against it.
TEST_F(hunt_test, run_far_slower_than_its_peers_is_odd)
{
	// The second run sleeps 3 s: the two baselines count first.
	const auto script = [](const std::string &count) {
		return "trap : URG; n=$(cat '" + count +
		       "' 2>/dev/null || echo 0); echo $((n + 1)) > '" + count +
		       "'; if [ $n = 3 ]; then sleep 3; else sleep 0.1; fi";
	};
	for (const char *runs : {"3", "4"}) {
		SCOPED_TRACE(std::string(runs) + " runs");
		temp_dir dir;
		const std::string path = dir.path + "/h.json";
		const outcome o = run_hunt({"-i", "1000", "-r", runs, "--json", path, "URG", "sh",
					    "-c", script(dir.path + "/count")},
					   30000);
		EXPECT_EQ(exit_code(o), 0) << o.out << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		ASSERT_EQ(j["odd"].size(), 1U) << j["odd"].dump();
		EXPECT_EQ(j["odd"][0]["usecs"], 1000);
		EXPECT_EQ(j["odd"][0]["run"], 2);
		EXPECT_EQ(j["totals"][0]["odd"], 1);
		EXPECT_NE(o.out.find(" times slower than the median at its interval ("),
			  std::string::npos)
		    << o.out;
		EXPECT_NE(o.out.find("\nno faults; 1 of " + std::string(runs) + " runs odd: "),
			  std::string::npos)
		    << o.out;
		EXPECT_NE(
		    o.out.find(" times slower than the median at the interval (--time-is-fault "
			       "makes them faults)\n"),
		    std::string::npos)
		    << o.out;
	}
}

// Times below 50 ms are not judged: a run of 12 ms among runs of 2 ms,
// and runs of 2 ms against a baseline of 12 ms, are not odd. Short
// enough that a busy machine, which stretches every run by 20 ms or so,
// keeps them below the floor.
TEST_F(hunt_test, times_below_the_floor_are_not_judged)
{
	temp_dir dir;
	const std::string count = dir.path + "/count";
	const std::string cases[] = {
	    // The second of four runs sleeps (the baseline is the first).
	    "trap : URG; n=$(cat '" + count + "' 2>/dev/null || echo 0); echo $((n + 1)) > '" +
		count + "'; if [ $n = 2 ]; then sleep 0.012; fi",
	    "trap 'exit 0' URG; sleep 0.012 & wait",
	};
	for (const std::string &script : cases) {
		SCOPED_TRACE(script);
		const std::string path = dir.path + "/h.json";
		const outcome o = run_hunt({"--no-compare", "-i", "1000", "-r", "4", "--json", path,
					    "URG", "sh", "-c", script},
					   20000);
		// A run this short may end before a signal lands: untested.
		EXPECT_NE(exit_code(o), 1) << o.out << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		EXPECT_EQ(j["odd"], json::array()) << j["odd"].dump();
		ASSERT_EQ(j["totals"].size(), 1U);
		EXPECT_EQ(j["totals"][0]["odd"], 0);
	}
}

} // namespace

namespace {

// --stdout-file: each run writes to a file of its own, not a pipe (some
// faults show only file to file), read back, counted and hashed after.
TEST_F(hunt_test, output_to_a_file_of_its_own)
{
	temp_dir dir;
	constexpr long size = 1000000;
	const std::string in = input_file(dir, size);
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt(
	    {"--stdout-file", "--stdin", in, "--json", path, "-j", "2", "-i", "1000", "-r", "4",
	     "URG", "sh", "-c", "[ -f /dev/stdout ] || exit 3; exec '" + hunt_command + "' copy"},
	    30000);
	// A copy this short may end before a signal came: untested, never a
	// fault, and never the baseline's failure (stdout a pipe: exit 3).
	EXPECT_NE(exit_code(o), 1) << o.out << o.err;
	EXPECT_EQ(o.err, "");
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_EQ(j["runs"].size(), 4U);
	for (const json &r : j["runs"]) {
		EXPECT_EQ(r["stdout_bytes"], size) << r.dump();
		EXPECT_EQ(r["output_differs"], false) << r.dump();
	}
}

} // namespace
