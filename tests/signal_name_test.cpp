// SPDX-License-Identifier: ISC
// brivet-run's signal names: every spelling it takes, what it refuses, and
// the names it writes. The real-time numbers are the C library's, known
// only at run time, so the tables are built here rather than as literals.
#include "signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string name_of(int signal)
{
	char name[signal_name_size];
	signal_name(signal, name, sizeof name);
	return name;
}

TEST(signal_from_text, reads_names_in_any_case_and_plain_numbers)
{
	const int rt3 = SIGRTMIN + 3;
	const std::string span = std::to_string(SIGRTMAX - SIGRTMIN);
	const std::vector<std::pair<std::string, int>> table = {
	    {"USR1", SIGUSR1},
	    {"SIGUSR1", SIGUSR1},
	    {"usr1", SIGUSR1},
	    {"sIgUsR1", SIGUSR1},
	    {"10", SIGUSR1},
	    {"010", SIGUSR1},
	    {"CHLD", SIGCHLD},
	    {"CLD", SIGCHLD},
	    {"IOT", SIGABRT},
	    {"POLL", SIGIO},
	    {"HUP", SIGHUP},
	    {"SYS", SIGSYS},
	    {"WINCH", SIGWINCH},
	    {"URG", SIGURG},
	    {"KILL", SIGKILL},
	    {"STOP", SIGSTOP},
	    {"RTMIN", SIGRTMIN},
	    {"RTMIN+0", SIGRTMIN},
	    {"RTMIN+3", rt3},
	    {"sigrtmin+3", rt3},
	    {"RTMAX-" + std::to_string(SIGRTMAX - rt3), rt3},
	    {std::to_string(rt3), rt3},
	    {"RTMAX", SIGRTMAX},
	    {"RTMAX-1", SIGRTMAX - 1},
	    {"RTMIN+" + span, SIGRTMAX},
	    {"RTMAX-" + span, SIGRTMIN},
	    {std::to_string(SIGRTMAX), SIGRTMAX},
	    {"1", SIGHUP},
	};
	for (const auto &[text, signal] : table)
		EXPECT_EQ(signal_from_text(text.c_str()), signal) << '"' << text << '"';
}

TEST(signal_from_text, refuses_what_names_no_signal_from_1_to_rtmax)
{
	const std::string past = std::to_string(SIGRTMAX - SIGRTMIN + 1);
	const std::vector<std::string> table = {
	    "", "0", "abc", "USR3", "SIG", "SIGSIGUSR1", "USR1x", "USR", "-1", "4294967295",
	    "4294967306", "RTMIN-1", "RTMAX+1", "RTMIN+", "RTMAX-", "RTMIN+x", "RTMIN+3x",
	    "RTMIN+" + past, "RTMAX-" + past, std::to_string(SIGRTMAX + 1),
	    "RTMIN+99999999999999999999",
	    // A number is digits alone.
	    "10abc", " 10", "+10", "10 ", "-4294967286", "0x0a", "RTMIN+ 1", "RTMIN++1"};
	for (const std::string &text : table)
		EXPECT_EQ(signal_from_text(text.c_str()), 0) << '"' << text << '"';
	// What the C library keeps for its threads, between the kernel's first
	// real-time signal and its own SIGRTMIN.
	for (int kept = 32; kept < SIGRTMIN; kept++) {
		EXPECT_EQ(signal_from_text(std::to_string(kept).c_str()), 0) << kept;
		EXPECT_NE(std::string(signal_refusal(std::to_string(kept).c_str())),
			  "no such signal");
	}
	EXPECT_EQ(std::string(signal_refusal("USR3")), "no such signal");
}

TEST(signal_name, writes_one_name_per_number)
{
	const std::vector<std::pair<int, std::string>> table = {
	    {SIGUSR1, "SIGUSR1"},
	    {SIGCHLD, "SIGCHLD"},
	    {SIGABRT, "SIGABRT"},
	    {SIGIO, "SIGIO"},
	    {SIGRTMIN, "SIGRTMIN"},
	    {SIGRTMIN + 1, "SIGRTMIN+1"},
	    {SIGRTMAX - 1, "SIGRTMAX-1"},
	    {SIGRTMAX, "SIGRTMAX"},
	    {SIGRTMIN - 1, "SIG" + std::to_string(SIGRTMIN - 1)},
	    // kill -l's halves: the middle counts from RTMIN.
	    {SIGRTMIN + 15, "SIGRTMIN+15"},
	    {SIGRTMAX - 14, "SIGRTMAX-14"},
	};
	for (const auto &[signal, name] : table)
		EXPECT_EQ(name_of(signal), name) << signal;
}

// What brivet-run writes in its warning it also reads back.
TEST(signal_name, reads_back_as_its_number)
{
	for (int signal = 1; signal <= SIGRTMAX; signal++) {
		const std::string name = name_of(signal);
		if (name.find_first_of("0123456789") == 3)
			continue; // no name, as the ones glibc keeps for itself
		EXPECT_EQ(signal_from_text(name.c_str()), signal) << name;
	}
}

} // namespace
