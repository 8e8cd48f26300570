// SPDX-License-Identifier: ISC
// brivet-run --trace --only SITE: signals aimed at the calls of one site,
// in each form the trace names sites; a site never met leaves the run
// untested; the forms of SITE a frame matches.
#include "aim.h"
#include "harness.h"
#include "json_file.h"
#include "trace_fixture.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string trace_fixture = TRACE_FIXTURE_PATH;
const std::string trace_static = TRACE_STATIC_FIXTURE_PATH;
const std::string usr1 = std::to_string(SIGUSR1);

outcome run(const argv_list &args, int timeout_ms = 15000)
{
	proc p = run_brivet_run(args);
	return finish(p, timeout_ms);
}

TEST(site_matches, each_form_the_trace_names)
{
	const char *const function = "(anonymous namespace)::parse_header(char const*, int)+0x1c";
	const struct {
		const char *site;
		const char *function;
		const char *file;
		int line;
		int matches;
	} cases[] = {
	    {"parse_header", function, "reader.c", 57, 1},
	    {"parse_header(char const*, int)", function, "reader.c", 57, 1},
	    {"(anonymous namespace)::parse_header", function, "reader.c", 57, 1},
	    {"parse_header+0x1c", function, "reader.c", 57, 1},
	    {"parse_header+0x1d", function, "reader.c", 57, 0},
	    {"header", function, "reader.c", 57, 0},
	    {"parse", function, "reader.c", 57, 0},
	    {"reader.c:57", function, "reader.c", 57, 1},
	    {"src/reader.c:57", function, "reader.c", 57, 1},
	    {"reader.c:5", function, "reader.c", 57, 0},
	    {"other.c:57", function, "reader.c", 57, 0},
	    {"reader.c:57", "prog+0x2f10", "", 0, 0},
	    {"prog+0x2f10", "prog+0x2f10", "", 0, 1},
	    {"ns::read_all", "ns::read_all+0x8", "", 0, 1},
	    {"read_all", "ns::read_all+0x8", "", 0, 1},
	    {"ll", "ns::read_all+0x8", "", 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(site_matches(c.site, c.function, c.file, c.line), c.matches)
		    << c.site << " against " << c.function << " " << c.file << ":" << c.line;
}

class aim : public process {};

// The fixture reads through retry_read, which retries EINTR, waits in
// epoll_wait, which returns EINTR for any signal, then reads through
// careless_read, which exits 3 at its first. Aimed at the first, in each
// form of a site, every signal that cut a call short cut it short there,
// none in epoll_wait, and the program, never cut short in careless_read,
// passes; aimed at careless_read, it fails there. Dynamic and static.
TEST_F(aim, cuts_short_only_the_calls_at_its_site)
{
	const int retry = source_line("site: retry");
	const int careless = source_line("site: careless");
	ASSERT_GT(retry, 0);
	ASSERT_GT(careless, 0);
	std::vector<std::string> fixtures{trace_fixture};
	if (!trace_static.empty())
		fixtures.push_back(trace_static);
	for (const std::string &fixture : fixtures) {
		const temp_dir dir;
		const std::string path = dir.path + "/v.json";
		// The function and offset, as a first run's trace names the site.
		std::string named;
		for (const std::string &site :
		     {std::string("retry_read"), "trace_fixture.cpp:" + std::to_string(retry),
		      std::string("")}) {
			const std::string only = site.empty() ? named : site;
			SCOPED_TRACE(std::string(fixture).append(" --only ").append(only));
			ASSERT_FALSE(only.empty());
			const outcome o =
			    run({"--trace", "--only", only, "-s", "--json", path, "2ms", "USR1",
				 fixture, "catch=" + usr1, "retry=500", "epoll=200", "fail=300"});
			ASSERT_TRUE(o.ended);
			EXPECT_EQ(o.status, 0) << o.out << o.err;
			const json j = json_file(path);
			ASSERT_TRUE(j.is_object()) << o.err;
			EXPECT_EQ(j["only"], only);
			ASSERT_TRUE(j["aim"].is_object()) << j.dump();
			EXPECT_GT(j["aim"]["cut"].get<uint64_t>(), 0U) << j["aim"].dump();
			ASSERT_FALSE(j["sites"].empty()) << j.dump();
			for (const json &s : j["sites"])
				EXPECT_EQ(s["line"], retry) << j["sites"].dump();
			EXPECT_EQ(j["calls"]["read"]["eintr"], own_count(o.out)) << o.out;
			named = j["sites"][0]["function"].get<std::string>();
		}
		SCOPED_TRACE(fixture + " --only careless_read");
		const outcome o =
		    run({"--trace", "--only", "careless_read", "-s", "--json", path, "2ms", "USR1",
			 fixture, "catch=" + usr1, "retry=300", "fail=300"});
		ASSERT_TRUE(o.ended);
		EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 3) << o.out << o.err;
		const json j = json_file(path);
		ASSERT_TRUE(j.is_object()) << o.err;
		EXPECT_EQ(own_count(o.out), 1) << o.out;
		for (const json &s : j["sites"])
			EXPECT_EQ(s["line"], careless) << j["sites"].dump();
		EXPECT_EQ(j["aim"]["cut"], 1) << j["aim"].dump();
	}
}

// A site the run never reaches: nothing is cut short, the run says so
// and is untested, 125 with -s; and the program saw no EINTR.
TEST_F(aim, a_site_never_met_leaves_the_run_untested)
{
	const temp_dir dir;
	const std::string path = dir.path + "/v.json";
	const outcome o = run({"--trace", "--only", "careless_read", "-s", "--json", path, "2ms",
			       "USR1", trace_fixture, "catch=" + usr1, "retry=200", "sleep=100"});
	ASSERT_TRUE(o.ended);
	EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 125) << o.err;
	EXPECT_NE(o.err.find("never cut short at careless_read"), std::string::npos) << o.err;
	EXPECT_EQ(own_count(o.out), 0) << o.out;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object()) << o.err;
	EXPECT_EQ(j["tested"], false);
	EXPECT_EQ(j["untested_reason"], "not_met");
	EXPECT_EQ(j["aim"]["cut"], 0);
	EXPECT_EQ(j["sent"], 0);
	// It slept in the others, which the looks saw.
	EXPECT_FALSE(j["blocked_sites"].empty()) << j.dump();
}

TEST_F(aim, refuses_an_aim_it_cannot_take)
{
	const struct {
		argv_list args;
		std::string line;
	} cases[] = {
	    {{"--only", "main", "1ms", "USR1", trace_fixture}, "add --trace"},
	    {{"--trace", "-a", "--only", "main", "1ms", "USR1", trace_fixture}, "drop -a"},
	    {{"--trace", "--only", "", "1ms", "USR1", trace_fixture}, "--only needs a site"},
	    {{"--trace", "--only"}, "needs a site"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		const outcome o = run(c.args);
		ASSERT_TRUE(o.ended);
		EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 125) << o.err;
		EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
	}
}

} // namespace
