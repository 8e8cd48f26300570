// SPDX-License-Identifier: ISC
// What brivet-run says a run tested: what the signals interrupted, the
// rate the run got, the verdicts that must not pass for a test, and the
// verdict as JSON. The fixture command (fixtures/command.cpp) is the
// program under test, as in runner_test.cpp.
#include "harness.h"

#include "runner.h"
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string runner_path = RUNNER_PATH;
const std::string fixture = FIXTURE_PATH;

using argv_list = std::vector<std::string>;

argv_list operator+(argv_list a, const argv_list &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The fixture command with these steps.
argv_list command(const argv_list &steps)
{
	return argv_list{fixture} + steps;
}

void default_sigpipe()
{
	(void)signal(SIGPIPE, SIG_DFL);
}

// Whatever outlives a command comes back to this process, and is ended
// with the test.
class verdict_run : public testing::Test {
      protected:
	subreaper_guard reaper;
};

// The line under -s is best effort: a reader of standard error that has
// gone must not turn the command's status into a death by SIGPIPE.
TEST_F(verdict_run, dash_s_keeps_the_status_when_standard_error_has_no_reader)
{
	const struct {
		argv_list args;
		std::string status;
	} table[] = {
	    // A line of -v, and the line of an untested run, which ends in 125.
	    {argv_list{"-sv", "1ms", "URG"} + command({"catch=23", "await=3", "exit=3"}), "exit 3"},
	    {argv_list{"-s", "1ms", "URG"} + command({"exit=0"}), "exit 125"},
	};
	for (const auto &row : table) {
		int fds[2];
		ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
		close(fds[0]);
		start_options options;
		options.err_to = fds[1];
		options.prepare = default_sigpipe;
		proc p = start_program(runner_path, argv_list{"brivet-run"} + row.args, options);
		close(fds[1]);
		ASSERT_TRUE(wait_exit(p, 5000)) << row.args[0];
		EXPECT_EQ(describe_status(p.status), row.status) << row.args[0];
	}
}

} // namespace
