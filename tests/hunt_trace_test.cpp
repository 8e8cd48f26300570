// SPDX-License-Identifier: ISC
// brivet-hunt --trace: each run traced as brivet-run --trace traces it, its
// cut column exact, the sites in its JSON and the failing run's last calls
// cut short in the report; the commands it must refuse.
#include "harness.h"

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

struct outcome {
	int status = -1;
	std::string out;
	std::string err;
};

outcome run_hunt(const std::vector<std::string> &args, int timeout_ms = 20000)
{
	std::vector<std::string> argv{hunt};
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

int source_line(const std::string &marker)
{
	std::ifstream in(TRACE_FIXTURE_SOURCE);
	std::string line;
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(marker) != std::string::npos)
			return n;
	return 0;
}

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
	ASSERT_EQ(o.status, 1) << o.out << o.err;
	EXPECT_NE(o.out.find("--trace -s 5000 SIGUSR1"), std::string::npos) << o.out;
	const size_t last = o.out.find("the last call cut short before");
	ASSERT_NE(last, std::string::npos) << o.out;
	const std::string last_line = o.out.substr(last, o.out.find('\n', last) - last);
	const size_t function = last_line.find("careless_read(long)+0x");
	ASSERT_NE(function, std::string::npos) << last_line;
	EXPECT_NE(last_line.find("(trace_fixture.cpp:" + std::to_string(careless) + ")", function),
		  std::string::npos)
	    << last_line;
	const json j = read_json(path);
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
	ASSERT_EQ(o.status, 1) << o.out << o.err;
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
		EXPECT_EQ(o.status, 2) << o.out << o.err;
		EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("baseline"), std::string::npos) << o.out;
	}
}

} // namespace
