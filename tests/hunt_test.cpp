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
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <vector>

namespace {

using argv_list = std::vector<std::string>;
using json = nlohmann::json;

const std::string hunt = HUNT_PATH;
const std::string fixture = FIXTURE_PATH;
const std::string hunt_command = HUNT_COMMAND_PATH;
const std::string remainder = REMAINDER_PATH;
const std::string urg = std::to_string(SIGURG);

struct outcome {
	int status = -1; // the exit status, -1 when it did not exit
	std::string out;
	std::string err;
};

// brivet-hunt with these arguments, to its end within timeout_ms.
outcome run_hunt(const argv_list &args, int timeout_ms)
{
	argv_list argv{hunt};
	argv.insert(argv.end(), args.begin(), args.end());
	proc p = start_program(hunt, argv);
	outcome o;
	o.out = read_fd(p.out, timeout_ms);
	o.err = read_fd(p.err, 1000);
	if (wait_exit(p, 1000) && WIFEXITED(p.status))
		o.status = WEXITSTATUS(p.status);
	return o;
}

json read_json(const std::string &path)
{
	std::ifstream in(path);
	return json::parse(in, nullptr, false);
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
	     "brivet-hunt: '5': usecs must be 10 to 1000000 (us), 10us to 1s, or 1ms to 1000ms"},
	    {{"-i", "10,,20", "URG", "true"},
	     "brivet-hunt: '': usecs must be 10 to 1000000 (us), 10us to 1s, or 1ms to 1000ms"},
	    {{"-i", "2s", "URG", "true"},
	     "brivet-hunt: '2s': usecs must be 10 to 1000000 (us), 10us to 1s, or 1ms to 1000ms"},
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
	     "brivet-hunt: '5': usecs must be 10 to 1000000 (us), 10us to 1s, or 1ms to 1000ms"},
	    {{"--quiet", "--", "KILL", "true"}, "brivet-hunt: 'KILL': cannot be caught"},
	    {{"-q", "--js=", "URG", "true"}, "brivet-hunt: --json needs a file name"},
	    {{"--runs"}, "brivet-hunt: '--runs': needs a value"},
	    {{"--no", "URG", "true"},
	     "brivet-hunt: '--no': ambiguous option (--no-wait, --no-compare, --no-replay)"},
	    {{"--quiet=1", "URG", "true"}, "brivet-hunt: '--quiet': takes no value"},
	    {{"--sites", "2", "URG", "true"},
	     "brivet-hunt: --sites replays the sites a trace names; add --trace"},
	    {{"--trace", "--replays", "0", "URG", "true"},
	     "brivet-hunt: '0': replays must be 1 to 100"},
	};
	for (const auto &c : cases) {
		const outcome o = run_hunt(c.args, 5000);
		SCOPED_TRACE(c.line);
		EXPECT_EQ(o.status, 2);
		EXPECT_EQ(o.err, c.line + "\nTry 'brivet-hunt --help' for more information.\n");
		EXPECT_EQ(o.out, "");
	}
}

TEST_F(hunt_test, help_and_version)
{
	const outcome help = run_hunt({"--help"}, 5000);
	EXPECT_EQ(help.status, 0);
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
	EXPECT_EQ(version.status, 0);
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
		EXPECT_EQ(o.status, 2);
		EXPECT_NE(o.err.find("brivet-hunt: baseline failed: " + c.how), std::string::npos)
		    << o.err;
		EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
		EXPECT_EQ(o.err.find("    line 2\n"), std::string::npos) << o.err;
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		EXPECT_TRUE(j["runs"].empty());
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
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
	EXPECT_EQ(o.status, 0) << o.out << o.err;
	EXPECT_NE(o.out.find("no faults\n"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("\n     10    2    2    0      0    0        0 "), std::string::npos)
	    << o.out;

	const json j = read_json(path);
	ASSERT_TRUE(j.is_object()) << "not JSON";
	EXPECT_EQ(j["signal"], "SIGURG");
	EXPECT_EQ(j["command"][0], fixture);
	EXPECT_EQ(j["baseline"]["status"], 0);
	EXPECT_TRUE(j["baseline"]["killed_by"].is_null());
	EXPECT_EQ(j["format"], 2);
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
		EXPECT_EQ(r["status"], 0);
		EXPECT_TRUE(r["killed_by"].is_null());
		EXPECT_TRUE(r["syscall"].is_null());
		std::string line = "brivet-run -s ";
		line.append(std::to_string(usecs[i])).append(" SIGURG ").append(fixture);
		line.append(" catch=").append(urg).append(" sleep=30 count=").append(counts);
		EXPECT_EQ(r["reproduce"], line);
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
	const outcome o = run_hunt({"-i", "100", "-r", "2", "URG", fixture, "sleep=20"}, 20000);
	EXPECT_EQ(o.status, 2) << o.out << o.err;
	EXPECT_NE(o.out.find("\n    100    2    0    0      0    0        2 "), std::string::npos)
	    << o.out;
	EXPECT_NE(o.out.find("first untested: 100 us, run 1: brivet-run: sent no signal"),
		  std::string::npos)
	    << o.out;
	EXPECT_NE(o.out.find("\nno faults\n"), std::string::npos) << o.out;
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
	EXPECT_EQ(reached.status, 0) << reached.out << reached.err;
	EXPECT_NE(reached.out.find("\n   1000    2    2    0      0    0        0 "),
		  std::string::npos)
	    << reached.out;
	const json all = read_json(path);
	ASSERT_FALSE(all.is_discarded());
	ASSERT_EQ(all["runs"].size(), 2U) << all.dump();
	for (const json &r : all["runs"]) {
		const json &v = r["verdict"];
		ASSERT_TRUE(v["processes"].is_array()) << r.dump();
		ASSERT_EQ(v["processes"].size(), 2U) << r.dump();
		const json &command = v["processes"][0];
		const json &child = v["processes"][1];
		EXPECT_EQ(command["command"], true) << r.dump();
		EXPECT_EQ(command["sent"], 0) << r.dump();
		EXPECT_EQ(child["command"], false) << r.dump();
		EXPECT_GT(child["sent"].get<long long>(), 0) << r.dump();
		EXPECT_EQ(child["reached"], true) << r.dump();
		EXPECT_GT(child["pid"].get<long long>(), 0) << r.dump();
		EXPECT_EQ(v["processes_reached"], 1) << r.dump();
		EXPECT_EQ(v["processes_not_followed"], 0) << r.dump();
		EXPECT_TRUE(v["other_processes"].is_null()) << r.dump();
	}
	const outcome alone = run_hunt(
	    {"-i", "1000", "-r", "1", "--json", path, "USR1", fixture, fork, "wait"}, 20000);
	EXPECT_EQ(alone.status, 2) << alone.out << alone.err;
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
	EXPECT_EQ(untested.status, 2) << untested.out << untested.err;
	EXPECT_NE(untested.out.find("\n  brivet-run -a -s 1000 SIGUSR1 "), std::string::npos)
	    << untested.out;
}

// -c gives the command that catches nothing a handler of its own, from the
// preload library beside brivet-hunt: its runs are reached and pass.
TEST_F(hunt_test, preload_reaches_a_command_that_catches_nothing)
{
	const outcome passed =
	    run_hunt({"-c", "-i", "100", "-r", "2", "URG", fixture, "sleep=20"}, 10000);
	if (passed.err == "brivet-hunt: -c: the preload library is not installed beside this "
			  "program\n")
		GTEST_SKIP() << "this build leaves the preload library out";
	EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
	EXPECT_NE(passed.out.find("\n    100    2    2    0      0    0        0 "),
		  std::string::npos)
	    << passed.out;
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
	EXPECT_EQ(o.status, 1) << o.out << o.err;
	EXPECT_NE(o.out.find("first fail: 100 us, run 1: exit 4\n"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("\n  brivet-run -s 100 SIGURG " + hunt_command + " read-eintr\n"),
		  std::string::npos)
	    << o.out;
	EXPECT_NE(o.out.find("    hunt_command: read: Interrupted system call\n"),
		  std::string::npos)
	    << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	for (const json &r : j["runs"]) {
		EXPECT_EQ(r["outcome"], "fail") << r.dump();
		EXPECT_EQ(r["status"], 4) << r.dump();
		EXPECT_EQ(r["stderr"], "hunt_command: read: Interrupted system call\n");
	}
	EXPECT_EQ(j["faults"], json::parse(R"({"from": 100, "to": 1000})"));
	EXPECT_EQ(j["first_fault"]["reproduce"],
		  "brivet-run -s 100 SIGURG " + hunt_command + " read-eintr");

	// Under -c the line that reproduces it has -c too.
	const outcome c =
	    run_hunt({"-c", "-i", "100", "-r", "1", "URG", hunt_command, "read-eintr"}, 10000);
	if (c.err == "brivet-hunt: -c: the preload library is not installed beside this "
		     "program\n")
		GTEST_SKIP() << "this build leaves the preload library out";
	EXPECT_EQ(c.status, 1) << c.out << c.err;
	EXPECT_NE(c.out.find("\n  brivet-run -c -s 100 SIGURG " + hunt_command + " read-eintr\n"),
		  std::string::npos)
	    << c.out;
}

// Where a hang sits: in the call most threads of the process are in, not
// the main thread's alone, and in the deepest process of the tree, not in
// the command that waits for it. The bound leaves the command, which hangs
// only 200 ms after its handler is in place, time enough to start on a busy
// machine, where a start alone has taken more than half a second.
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
		EXPECT_EQ(o.status, 1) << o.out << o.err;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object()) << o.out;
		ASSERT_EQ(j["runs"].size(), 1U) << o.out;
		EXPECT_EQ(j["runs"][0]["outcome"], "hang") << o.out;
		EXPECT_EQ(j["runs"][0]["syscall"], c.call) << o.out;
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
	}
}

// The largest number of jobs and of runs are taken: here the hunt goes as
// far as the baseline, which fails.
TEST_F(hunt_test, largest_jobs_and_runs_are_taken)
{
	const outcome o =
	    run_hunt({"-j", "64", "-r", "10000", "URG", "no-such-command-here"}, 10000);
	EXPECT_EQ(o.status, 2);
	EXPECT_NE(o.err.find("brivet-hunt: baseline failed: exit 127"), std::string::npos) << o.err;
	EXPECT_EQ(o.err.find("usage:"), std::string::npos) << o.err;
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
	EXPECT_EQ(o.status, 1) << o.out << o.err;
	EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
	EXPECT_NE(o.out.find("brivet-hunt: hang at 10 us, run 1, after "), std::string::npos)
	    << o.out;
	EXPECT_NE(o.out.find("\nfaults from 10 us to 1000 us\n"), std::string::npos) << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_EQ(j["runs"].size(), 6U);
	for (const json &r : j["runs"]) {
		SCOPED_TRACE(r.dump());
		if (r["usecs"] != 200000) {
			EXPECT_EQ(r["outcome"], "hang");
			EXPECT_TRUE(r["status"].is_null());
			EXPECT_TRUE(r["killed_by"].is_null());
			// The command is ended first, so its signaller reports.
			EXPECT_GT(r["sent"].get<int>(), 0);
			const std::string call = r["syscall"].is_string() ? r["syscall"] : "";
			if (r["usecs"] == 1000) {
				EXPECT_TRUE(call == "clock_nanosleep" || call == "nanosleep");
			}
			EXPECT_GE(r["seconds"].get<double>(), 1.0);
			EXPECT_LT(r["seconds"].get<double>(), 2.5);
			// Pasted, the line cannot hang the terminal.
			EXPECT_EQ(r["reproduce"], "timeout -k 2 1 brivet-run -s " +
						      r["usecs"].dump() + " SIGURG " + remainder +
						      " -s 50000 400");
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
		const outcome o = run_hunt(
		    {"-i", "1000", "-r", "2", "-t", "1", "URG", hunt_command, c.mode}, 20000);
		// The orphan's run, which ends at once, may end before it was
		// signalled or, on a busy machine, after: untested or passed.
		if (c.mode == "orphan" && o.status == 0) {
			EXPECT_NE(o.out.find("\nno faults\n"), std::string::npos) << o.out;
		} else {
			EXPECT_EQ(o.status, c.status) << o.out << o.err;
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
	const outcome o = run_hunt(
	    {"-j", "4", "-i", "1000", "-r", "4", "-t", "0.5", "URG", hunt_command, "hang-tree"},
	    20000);
	const int64_t took = now_usecs() - start;
	EXPECT_EQ(o.status, 1) << o.out << o.err;
	EXPECT_NE(o.out.find("\n   1000    4    0    0      0    4        0 "), std::string::npos)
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
		EXPECT_NE(out.find("\nno faults\n"), std::string::npos) << out;
		EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		EXPECT_EQ(j["stopped"], sigabbrev_np(stop) == nullptr
					    ? ""
					    : std::string("SIG") + sigabbrev_np(stop));
		EXPECT_GT(j["runs"].size(), 0U);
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
		argv_list args{"-i", "1000", "-t", "5"};
		args.insert(args.end(), c.begin(), c.end());
		const outcome o = run_hunt(args, 40000);
		// Signalled while it waits, or done before: passed or untested,
		// never a fault.
		EXPECT_NE(o.status, 1) << o.out << o.err;
		EXPECT_NE(o.out.find("\nno faults\n"), std::string::npos) << o.out;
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
	EXPECT_NE(o.status, 1) << o.out << o.err;
	EXPECT_NE(o.out.find("\nno faults\n"), std::string::npos) << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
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
	argv_list argv{hunt, "-i", "1000", "-r", "3", "URG", fixture, "catch=" + urg, "sleep=20"};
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
	EXPECT_NE(out.find("\nno faults\n"), std::string::npos) << out;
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
		const outcome o =
		    run_hunt({"--no-compare", "-i", "1000", "-r", "2", "URG", script}, 10000);
		EXPECT_EQ(o.status, 2) << o.out << o.err;
		EXPECT_NE(o.err.find("brivet-hunt: the run at 1000 us, run 1: could not start the "
				     "run: '" +
				     script + "': " + c.error + "\n"),
			  std::string::npos)
		    << o.err;
		EXPECT_EQ(table_cell(o.out, 1000, "fail"), "0") << o.out;
		EXPECT_NE(o.out.find("\nno faults\n"), std::string::npos) << o.out;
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
	const outcome o = run_hunt({"-i", "1000", "-r", "2", "URG", script}, 10000);
	EXPECT_EQ(o.status, 0) << o.out << o.err;
	EXPECT_EQ(table_cell(o.out, 1000, "pass"), "2") << o.out;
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
		EXPECT_EQ(o.status, 2);
		EXPECT_EQ(o.err, c.line);
		EXPECT_EQ(o.out, "");
	}
}

// A report that cannot be written: one line, and brivet-hunt's own
// failure, though every run passed.
TEST_F(hunt_test, report_that_cannot_be_written_is_a_failure)
{
	start_options to_full;
	to_full.out_to = open("/dev/full", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(to_full.out_to, 0);
	proc p = start_program(
	    hunt, {hunt, "-i", "100", "-r", "1", "URG", fixture, "catch=" + urg, "sleep=20"},
	    to_full);
	close(to_full.out_to);
	const std::string err = read_fd(p.err, 10000);
	ASSERT_TRUE(wait_exit(p, 5000));
	EXPECT_EQ(describe_status(p.status), "exit 2");
	EXPECT_EQ(err, "brivet-hunt: write error: " + std::string(strerror(ENOSPC)) + "\n");
}

// --json - writes the JSON on standard output, the report then on error.
TEST_F(hunt_test, json_on_standard_output)
{
	const outcome o = run_hunt(
	    {"-i", "100", "-r", "1", "--json", "-", "URG", fixture, "catch=" + urg, "sleep=20"},
	    10000);
	EXPECT_EQ(o.status, 0) << o.err;
	const json j = json::parse(o.out, nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.out;
	EXPECT_EQ(j["runs"].size(), 1U);
	EXPECT_NE(o.err.find("\nno faults\n"), std::string::npos) << o.err;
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
		std::string row;
	} cases[] = {
	    {{"-i", "1000", "-r", "2"}, 2, "\n   1000    2    0    0      0    0        2 "},
	    {{"-n", "-i", "1000", "-r", "2"}, 0, "\n   1000    2    2    0      0    0        0 "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		argv_list args = c.args;
		args.insert(args.end(), {"URG", hunt_command, "sigwait"});
		const outcome o = run_hunt(args, 20000);
		EXPECT_EQ(o.status, c.status) << o.out << o.err;
		EXPECT_NE(o.out.find(c.row), std::string::npos) << o.out;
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
			if (o.status != 2 || now_usecs() - start > 2000000 ||
			    !o.err.starts_with(
				"brivet-hunt: /proc is not mounted for this PID namespace"))
				fault += "without -n: " + std::to_string(o.status) + " " + o.err;
			const outcome n = run_hunt({"-n", "-i", "1000", "-r", "2", "URG", fixture,
						    "catch=" + urg, "sleep=50"},
						   10000);
			if (n.status != 0 || n.out.find("\nno faults\n") == std::string::npos)
				fault +=
				    "with -n: " + std::to_string(n.status) + " " + n.out + n.err;
			// -a cannot follow the processes, -n or not.
			const outcome a = run_hunt({"-a", "-n", "-i", "1000", "-r", "1", "URG",
						    fixture, "catch=" + urg, "sleep=50"},
						   10000);
			if (a.status != 2 ||
			    a.err.find("-a needs it to follow the command's processes") ==
				std::string::npos)
				fault += "with -a -n: " + std::to_string(a.status) + " " + a.err;
			return fault;
		});
	}));
}

// The reproducing line quotes what the shell must read back, control
// characters and bytes that are not UTF-8 as $'...', so that it is safe on
// a terminal; the JSON keeps the argv's bytes.
TEST_F(hunt_test, reproducing_line_reads_back_as_the_argv)
{
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const argv_list odd{"echo",     "a\x1b[31mb",  "x\ny", "it's",
			    "\xff\xfe", "caf\xc3\xa9", "$HOME"};
	argv_list args{"-i",  "100",   "-r",           "1",       "--json", path,
		       "URG", fixture, "catch=" + urg, "sleep=20"};
	args.insert(args.end(), odd.begin(), odd.end());
	const outcome o = run_hunt(args, 10000);
	EXPECT_EQ(o.status, 0) << o.out << o.err;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_EQ(j["runs"].size(), 1U);
	const std::string line = j["runs"][0]["reproduce"];
	EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
	EXPECT_EQ(line.find('\n'), std::string::npos) << line;
	EXPECT_NE(
	    line.find(" $'a\\x1b[31mb' $'x\\x0ay' 'it'\\''s' $'\\xff\\xfe' 'caf\xc3\xa9' '$HOME'"),
	    std::string::npos)
	    << line;
	// bash reads the line back as the argv it was made from.
	const std::string prefix = "brivet-run -s 100 SIGURG ";
	ASSERT_EQ(line.rfind(prefix, 0), 0U) << line;
	proc p = start_program("/bin/bash",
			       {"bash", "-c", "printf '%s\\0' " + line.substr(prefix.size())});
	const std::string out = read_fd(p.out, 5000);
	ASSERT_TRUE(wait_exit(p, 2000));
	std::string expected;
	for (const std::string &arg : argv_list{fixture, "catch=" + urg, "sleep=20"})
		expected += arg + '\0';
	for (const std::string &arg : odd)
		expected += arg + '\0';
	EXPECT_EQ(out, expected);
	// The argument that is not UTF-8 is kept, as base64, beside the text.
	ASSERT_TRUE(j["command_base64"].is_array());
	EXPECT_EQ(j["command_base64"][7], "//4=");
	EXPECT_EQ(j["command"][5], "x\ny");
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
				const outcome o = run_hunt({"-i", "1000", "-r", "3", "-t", "2",
							    "URG", hunt_command, "churn", "100"},
							   45000);
				(void)!write(stop[1], "x", 1);
				int killed = -1;
				(void)!read(report[0], &killed, sizeof killed);
				while (waitpid(churner, nullptr, 0) < 0 && errno == EINTR) {
				}
				std::string fault;
				if (o.status != 1 ||
				    o.out.find("\n   1000    3    0    0      0    3") ==
					std::string::npos)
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
		std::string line;
	} cases[] = {
	    // Twelve runs: on a busy machine a run may see no signal land in
	    // a read of the empty pipe, and the fault must show in one of them.
	    {{"-i", "100", "-r", "12", "URG", hunt_command, "copy-lossy"},
	     1,
	     " exit 0; output differs: "},
	    {{"--no-compare", "-i", "100", "-r", "4", "URG", hunt_command, "copy-lossy"},
	     0,
	     "\nno faults\n"},
	    {{"-j", "4", "-i", "100", "-r", "8", "URG", hunt_command, "copy"}, 0, "\nno faults\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		const std::string path = dir.path + "/h.json";
		argv_list args{"--stdin", in, "--json", path};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const outcome o = run_hunt(args, 30000);
		EXPECT_EQ(o.status, c.status) << o.out << o.err;
		EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
		const json j = read_json(path);
		ASSERT_TRUE(j.is_object());
		// The line that reproduces the fault feeds the file through a pipe,
		// as the hunt did: read from the file itself, the copy is never
		// cut short.
		if (c.status == 1) {
			ASSERT_TRUE(j["first_fault"].is_object()) << o.out;
			EXPECT_EQ(j["first_fault"]["reproduce"].get<std::string>().rfind(
				      "cat " + in + " | brivet-run -s 100 ", 0),
				  0U)
			    << j["first_fault"].dump();
		}
		// The table's out and the totals count the runs that differ;
		// not compared, both say so.
		int differing = 0;
		for (const json &r : j["runs"])
			differing += r["output_differs"] == true ? 1 : 0;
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
	    {{}, "write", 0, "\nno faults\n"},
	    {{"--stdout-file"}, "write-fails", 0, "\nno faults\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode + (c.options.empty() ? "" : " " + c.options[0]));
		argv_list args = c.options;
		args.insert(args.end(), {"-i", "10,100", "-r", "8", "URG", hunt_command, c.mode});
		const outcome o = run_hunt(args, 30000);
		// A run too short to be signalled is untested (status 2), which
		// a loaded machine may leave; no fault is what matters.
		if (c.status == 0)
			EXPECT_TRUE(o.status == 0 || o.status == 2) << o.out << o.err;
		else
			EXPECT_EQ(o.status, c.status) << o.out << o.err;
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
	EXPECT_NE(o.status, 1) << o.out << o.err;
	const std::string line = "output varies without signals (";
	const size_t at = o.out.find(line);
	EXPECT_NE(at, std::string::npos) << o.out;
	EXPECT_EQ(o.out.find(line, at + 1), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("): not compared\n"), std::string::npos) << o.out;
}

// An input file that cannot be read is refused before anything runs.
TEST_F(hunt_test, stdin_that_cannot_be_read_is_refused)
{
	const outcome o =
	    run_hunt({"--stdin", "/nonexistent/in", "URG", fixture, "sleep=3000"}, 5000);
	EXPECT_EQ(o.status, 2);
	EXPECT_EQ(o.err, "brivet-hunt: '/nonexistent/in': No such file or directory\n");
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
		std::string line;
	} cases[] = {
	    {"copy-lossy", 1, "; check failed: exit 1\n"},
	    {"copy", 0, "\nno faults\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		const outcome o = run_hunt(
		    {"-j", "4", "-i", "100", "-r", "8", "--no-compare", "--stdin", in, "--prepare",
		     "touch \"$BRIVET_RUN_DIR/ready\"", "--check",
		     "test -f \"$BRIVET_RUN_DIR/ready\" && cmp -s '" + in +
			 "' \"$BRIVET_RUN_DIR/out\"",
		     "URG", "sh", "-c",
		     "exec '" + hunt_command + "' " + c.mode + " > \"$BRIVET_RUN_DIR/out\""},
		    60000);
		EXPECT_EQ(o.status, c.status) << o.out << o.err;
		EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
		// Every failed run failed its check, and the table's check says how many.
		EXPECT_EQ(table_cell(o.out, 100, "check"), table_cell(o.out, 100, "fail")) << o.out;
		EXPECT_EQ(table_cell(o.out, 100, "out"), "-") << o.out;
		EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "run directories left";
	}
}

// The reproducing line of a run judged by --prepare and --check runs them
// as the hunt did: pasted into bash, with a fresh BRIVET_RUN_DIR, the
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
	EXPECT_EQ(o.status, 1) << o.out << o.err;
	EXPECT_NE(o.out.find("; check failed: exit 4\n"), std::string::npos) << o.out;
	const json j = read_json(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_TRUE(j["first_fault"].is_object()) << o.out;
	const std::string line = j["first_fault"]["reproduce"];
	const std::string bin = std::filesystem::path(hunt).parent_path();
	proc p = start_program(
	    "/bin/bash", {"bash", "-c",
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
// cuts its wait short) is marked odd, not failed; with --time-is-fault it
// is a fault. The wait is 4 s: a run is odd below a third of it, and on a
// busy machine a run's start alone took more than a third of 0.5 s, and
// once of 2 s.
TEST_F(hunt_test, run_far_faster_than_the_baseline_is_odd)
{
	const struct {
		argv_list options;
		int status;
	} cases[] = {{{}, 0}, {{"--time-is-fault"}, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		temp_dir dir;
		argv_list args = c.options;
		// One baseline, as the output is not compared.
		args.insert(args.end(), {"--no-compare", "-i", "1000", "-r", "2", "--json",
					 dir.path + "/h.json", "URG", "sh", "-c",
					 "trap 'exit 0' URG; sleep 4 & wait"});
		const outcome o = run_hunt(args, 20000);
		EXPECT_EQ(o.status, c.status) << o.out << o.err;
		EXPECT_NE(o.out.find("\nodd: 1000 us, run 1: "), std::string::npos) << o.out;
		EXPECT_NE(o.out.find(" times faster than the baseline ("), std::string::npos)
		    << o.out;
		const json j = read_json(dir.path + "/h.json");
		ASSERT_TRUE(j.is_object());
		EXPECT_EQ(j["odd"].size(), 2U) << j["odd"].dump();
		EXPECT_EQ(j["totals"][0]["pass"], 2);
		EXPECT_EQ(j["totals"][0]["odd"], 2);
		EXPECT_EQ(table_cell(o.out, 1000, "odd"), "2") << o.out;
		// The summary agrees with the status: odd runs that are faults
		// make the range of faults.
		const bool faults = o.out.find("\nfaults at 1000 us\n") != std::string::npos;
		const bool none = o.out.find("\nno faults\n") != std::string::npos;
		EXPECT_EQ(faults, c.status == 1) << o.out;
		EXPECT_EQ(none, c.status == 0) << o.out;
		EXPECT_EQ(j["faults"].is_null(), c.status == 0) << j["faults"].dump();
	}
}

// One run far slower than the others at its interval (the second of four
// sleeps 3 s, the others 0.1 s) is marked odd against their median. At a
// load of 78 the others' median reached more than 0.4 s, and 1 s was not
// odd against it.
TEST_F(hunt_test, run_far_slower_than_its_peers_is_odd)
{
	temp_dir dir;
	const std::string count = dir.path + "/count";
	const outcome o = run_hunt({"-i", "1000", "-r", "4", "URG", "sh", "-c",
				    "trap : URG; n=$(cat '" + count +
					"' 2>/dev/null || echo 0); echo $((n + 1)) > '" + count +
					"'; if [ $n = 3 ]; then sleep 3; else sleep 0.1; fi"},
				   30000);
	EXPECT_EQ(o.status, 0) << o.out << o.err;
	EXPECT_NE(o.out.find("\nodd: 1000 us, run 2: "), std::string::npos) << o.out;
	EXPECT_NE(o.out.find(" times slower than the median at its interval ("), std::string::npos)
	    << o.out;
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
	EXPECT_NE(o.status, 1) << o.out << o.err;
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
