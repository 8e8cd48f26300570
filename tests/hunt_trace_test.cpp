// SPDX-License-Identifier: ISC
// brivet-hunt --trace: each run traced as brivet-run --trace traces it, its
// cut column exact, the sites in its JSON and the failing run's last calls
// cut short in the report; the commands it must refuse.
#include "harness.h"
#include "json_file.h"
#include "trace_fixture.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string hunt = HUNT_PATH;
const std::string trace_fixture = TRACE_FIXTURE_PATH;
const std::string hunt_command = HUNT_COMMAND_PATH;
const std::string usr1 = std::to_string(SIGUSR1);

class hunt_trace : public process {};

// Every run fails at its first EINTR in careless_read: the report names
// it with its line, the cut column is the trace's count, and each run's
// JSON has the calls and the sites.
TEST_F(hunt_trace, names_the_failing_runs_site)
{
	const int careless = source_line("site: careless");
	ASSERT_GT(careless, 0);
	const temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt({"--trace", "-i", "5000", "-r", "2", "--json", path, "USR1",
				    trace_fixture, "catch=" + usr1, "retry=60", "fail=400"});
	ASSERT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_NE(o.out.find("--trace -s 5000 SIGUSR1"), std::string::npos) << o.out;
	const size_t last = o.out.find("the last call cut short before");
	ASSERT_NE(last, std::string::npos) << o.out;
	const std::string last_line = o.out.substr(last, o.out.find('\n', last) - last);
	const size_t function = last_line.find("careless_read(long)+0x");
	ASSERT_NE(function, std::string::npos) << last_line;
	EXPECT_NE(last_line.find("(trace_fixture.cpp:" + std::to_string(careless) + ")", function),
		  std::string::npos)
	    << last_line;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object());
	uint64_t cut = 0;
	int runs = 0;
	for (const json &r : j["runs"]) {
		if (!r.contains("usecs"))
			continue;
		runs++;
		const json &v = r["verdict"];
		ASSERT_TRUE(v.is_object()) << r.dump();
		EXPECT_GT(v["calls"]["read"]["eintr"].get<uint64_t>(), 0U) << v.dump();
		cut += v["trace"]["cut"].get<uint64_t>();
		bool named = false;
		for (const json &s : v["sites"])
			named = named || s["line"] == careless;
		EXPECT_TRUE(named) << v["sites"].dump();
	}
	EXPECT_EQ(runs, 2);
	// The cut column: the row for 5000 us, its last cell.
	const size_t row = o.out.find("\n   5000 ");
	ASSERT_NE(row, std::string::npos) << o.out;
	const std::string line = o.out.substr(row + 1, o.out.find('\n', row + 1) - row - 1);
	EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::to_string(cut)) << line;
}

// The line the report gives after its lead, run by a shell that finds
// brivet-run beside brivet-hunt: its exit status.
int run_line(const std::string &line)
{
	const std::string dir = hunt.substr(0, hunt.rfind('/'));
	proc p = start_program("/bin/sh", {"sh", "-c", "PATH=" + dir + ":$PATH " + line});
	(void)read_fd(p.out, 20000);
	(void)read_fd(p.err, 1000);
	if (!wait_exit(p, 1000) || !WIFEXITED(p.status))
		return -1;
	return WEXITSTATUS(p.status);
}

std::string line_after(const std::string &text, const std::string &start)
{
	const size_t at = text.find(start);
	if (at == std::string::npos)
		return "";
	const size_t next = text.find('\n', at) + 1;
	std::string line = text.substr(next, text.find('\n', next) - next);
	return line.substr(line.find_first_not_of(' '));
}

// The fixture reads through retry_read, which retries EINTR, then through
// careless_read, which exits at its first. The hunt names the second,
// with its line, and the line it prints fails 3 of 3 times; the same line
// aimed at the first passes 3 of 3. The feeder thread, which blocks every
// signal, sleeps at a site never cut short: not tested, said.
TEST_F(hunt_trace, names_the_culprit_and_a_line_that_fails_every_time)
{
	const int careless = source_line("site: careless");
	const int retry = source_line("site: retry");
	ASSERT_GT(careless, 0);
	const temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt({"--trace", "-i", "5000", "-r", "2", "--json", path, "USR1",
				    trace_fixture, "catch=" + usr1, "retry=500", "fail=400"},
				   40000);
	ASSERT_EQ(exit_code(o), 1) << o.out << o.err;
	const std::string at = "(trace_fixture.cpp:" + std::to_string(careless) + ")";
	ASSERT_EQ(o.out.rfind("the fault: read cut short in ", 0), 0U) << o.out;
	const std::string lead = o.out.substr(0, o.out.find('\n'));
	EXPECT_NE(lead.find("careless_read(long)+0x"), std::string::npos) << lead;
	EXPECT_NE(lead.find(at + " fails 3 of 3 runs alone; 1 other site passes alone"),
		  std::string::npos)
	    << lead;
	const std::string line = line_after(o.out, "the fault: ");
	const std::string only = "--only trace_fixture.cpp:" + std::to_string(careless) + " ";
	ASSERT_EQ(line.rfind("timeout -k 2 ", 0), 0U) << line;
	ASSERT_NE(line.find("brivet-run --trace " + only + "-s 5000 SIGUSR1 "), std::string::npos)
	    << line;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object());
	EXPECT_EQ(j["replay"]["usecs"], 5000);
	ASSERT_EQ(j["replay"]["sites"].size(), 2U) << j["replay"].dump();
	for (const json &site : j["replay"]["sites"]) {
		const bool culprit = site["line"] == careless;
		EXPECT_EQ(site["outcome"], culprit ? "culprit" : "sound") << site.dump();
		EXPECT_EQ(site["line"], culprit ? careless : retry) << site.dump();
		ASSERT_EQ(site["runs"].size(), 3U);
		for (const json &r : site["runs"]) {
			EXPECT_EQ(r["outcome"], culprit ? "fail" : "pass") << r.dump();
			EXPECT_GT(r["cut_at_site"].get<uint64_t>(), 0U) << r.dump();
		}
	}
	EXPECT_EQ(j["coverage"]["cut"], 2) << j["coverage"].dump();
	bool feeder = false;
	for (const json &site : j["coverage"]["never_cut"])
		feeder = feeder ||
			 site["function"].get<std::string>().find("feeder") != std::string::npos;
	EXPECT_TRUE(feeder) << j["coverage"].dump();
	EXPECT_NE(o.out.find("never cut short, so not tested: clock_nanosleep in "),
		  std::string::npos)
	    << o.out;
	std::string aimed_first = line;
	aimed_first.replace(aimed_first.find(only), only.size(), "--only retry_read ");
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(run_line(line), 3) << line;
		EXPECT_EQ(run_line(aimed_first), 0) << aimed_first;
	}
}

// A fault that needs two sites cut short: each alone passes, the report
// says that no single site fails alone, lists them, and keeps the usual
// line. One that needs none, a computation the handler breaks, names no
// site. --no-replay keeps to the runs.
TEST_F(hunt_trace, says_when_no_single_site_fails_alone)
{
	const temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o = run_hunt({"--trace", "-i", "5000", "-r", "1", "--json", path, "USR1",
				    trace_fixture, "catch=" + usr1, "pair=500"},
				   40000);
	ASSERT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_EQ(o.out.rfind("no single site fails alone: 2 sites replayed at 5000 us", 0), 0U)
	    << o.out;
	EXPECT_EQ(o.out.find("the fault:"), std::string::npos) << o.out;
	for (const char *marker : {"site: pair first", "site: pair second"}) {
		const std::string at =
		    "(trace_fixture.cpp:" + std::to_string(source_line(marker)) + ")";
		EXPECT_NE(o.out.find(at + ", cut short "), std::string::npos) << at << o.out;
	}
	EXPECT_EQ(line_after(o.out, "first fail: 5000 us, run 1: exit 4"),
		  "brivet-run --trace -s 5000 SIGUSR1 " + trace_fixture + " catch=" + usr1 +
		      " pair=500 < /dev/null")
	    << o.out;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_EQ(j["replay"]["sites"].size(), 2U) << j["replay"].dump();
	for (const json &site : j["replay"]["sites"])
		EXPECT_EQ(site["outcome"], "sound") << site.dump();

	const outcome none = run_hunt({"--trace", "-i", "5000", "-r", "1", "--json", path, "USR1",
				       trace_fixture, "catch=" + usr1, "spin=200"});
	ASSERT_EQ(exit_code(none), 1) << none.out << none.err;
	EXPECT_EQ(none.out.rfind("no single site fails alone: the traced runs at 5000 us cut short "
				 "no call at a site\n",
				 0),
		  0U)
	    << none.out;
	EXPECT_NE(none.out.find("first fail: 5000 us, run 1: exit 5"), std::string::npos)
	    << none.out;
	EXPECT_TRUE(json_file(path)["replay"]["sites"].empty());

	const outcome plain = run_hunt({"--trace", "--no-replay", "-i", "5000", "-r", "1", "--json",
					path, "USR1", trace_fixture, "catch=" + usr1, "pair=500"});
	ASSERT_EQ(exit_code(plain), 1) << plain.out << plain.err;
	EXPECT_EQ(plain.out.find("alone"), std::string::npos) << plain.out;
	EXPECT_TRUE(json_file(path)["replay"].is_null());
}

// A hang is a fault like any other: a loop that restarts epoll_wait by
// hand with its whole timeout never ends under signals, and aimed at it
// alone hangs every run. --sites 1 replays the most cut short alone.
TEST_F(hunt_trace, names_a_restart_loop_that_hangs)
{
	const int rewait = source_line("site: rewait");
	const temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome o =
	    run_hunt({"--trace", "--sites", "1", "-i", "1000", "-r", "1", "-t", "2", "--json", path,
		      "USR1", trace_fixture, "catch=" + usr1, "retry=100", "rewait=2"},
		     40000);
	ASSERT_EQ(exit_code(o), 1) << o.out << o.err;
	const std::string lead = "the fault: epoll_wait cut short in ";
	const size_t at = o.out.find(lead);
	ASSERT_NE(at, std::string::npos) << o.out;
	const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
	EXPECT_NE(
	    line.find("(trace_fixture.cpp:" + std::to_string(rewait) + ") hangs 3 of 3 runs alone"),
	    std::string::npos)
	    << line;
	EXPECT_EQ(line_after(o.out, lead).rfind("timeout -k 2 2 brivet-run --trace --only ", 0), 0U)
	    << o.out;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object());
	ASSERT_EQ(j["replay"]["sites"].size(), 1U) << j["replay"].dump();
	for (const json &r : j["replay"]["sites"][0]["runs"])
		EXPECT_EQ(r["outcome"], "hang") << r.dump();
}

// A copy that takes EINTR for the end of its input exits 0 with less
// output than the baseline's: a fault all the same, and its last calls
// cut short are shown, though it did not fail.
TEST_F(hunt_trace, shows_the_last_calls_of_a_run_that_exited_0)
{
	const temp_dir dir;
	const std::string in = dir.path + "/in";
	{
		std::ofstream out(in, std::ios::binary);
		for (size_t i = 0; i < 4000000; i++)
			out.put(static_cast<char>((i * 7 + i / 4096) & 0xff));
	}
	// Twelve runs: on a busy machine a run may see no signal land in a
	// read of the empty pipe.
	const outcome o = run_hunt(
	    {"--trace", "--stdin", in, "-i", "100", "-r", "12", "URG", hunt_command, "copy-lossy"});
	ASSERT_EQ(exit_code(o), 1) << o.out << o.err;
	EXPECT_NE(o.out.find(" exit 0; output differs: "), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("cut short before '" + hunt_command + "' exited 0: read, EINTR seen"),
		  std::string::npos)
	    << o.out;
}

TEST_F(hunt_trace, refuses_what_it_cannot_trace)
{
	const temp_dir dir;
	const std::string setuid = dir.path + "/setuid";
	{
		std::ifstream from(trace_fixture, std::ios::binary);
		std::ofstream to(setuid, std::ios::binary);
		to << from.rdbuf();
	}
	ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
	const struct {
		std::vector<std::string> args;
		std::string line;
	} cases[] = {
	    {{"--trace", "-r", "1", "USR1", setuid, "sleep=10"}, "is set-user-ID"},
	    {{"--trace", "-r", "1", "STOP", trace_fixture, "sleep=10"}, "cannot be traced"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		const outcome o = run_hunt(c.args);
		EXPECT_EQ(exit_code(o), 2) << o.out << o.err;
		EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("baseline"), std::string::npos) << o.out;
	}
}

} // namespace
