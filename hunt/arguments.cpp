// SPDX-License-Identifier: ISC
// brivet-hunt's command line.
#include "hunt.h"
#include "options.h"
#include "signals.h"
#include "usecs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

// Turns the command line into the options struct that a hunt or a merge works from. read_arguments
// sets the default intervals, hands each option to read_option, and checks what depends on several
// options only after the last one, since they may come in any order. Number parsers return -1 and
// leave the wording to their caller; functions that print a refusal through usage return its
// status, which is passed up unchanged. Any status but 0 ends the reading at once.
constexpr char program[] = "brivet-hunt";

constexpr char usage_text[] =
    "usage: brivet-hunt [-acnq] [-r runs] [-t seconds] [-i usecs,...] [-j jobs]\n"
    "                   [--shard I/N] [--json FILE | --json-lines FILE] signal\n"
    "                   command [argument ...]\n"
    "       brivet-hunt --merge [-q] [--json FILE] shard.json ...\n"
    "       brivet-hunt --help | --version\n"
    "signal -- number or name of the signal to send: 23, URG, SIGRTMIN+3\n"
    "STOP -- stop each run's command and continue it, each interval\n"
    "-a, --all -- signal every process the command starts, and every thread\n"
    "-c, --preload -- give the command a handler for the signal, if it has none\n"
    "-n, --no-wait -- signal from the start, without waiting for a handler\n"
    "-q, --quiet -- no progress line on a terminal\n"
    "-r, --runs N -- runs at each interval (1 to 10000; default 3)\n"
    "-t, --timeout S -- seconds each run may take (default: 10 times the\n"
    "    baseline's, at least 5)\n"
    "-i, --intervals LIST -- intervals, as brivet-run reads usecs (default\n"
    "    10,20,50,100,200,500,1000,10000)\n"
    "-j, --jobs N -- runs at a time (1 to 64; default 1)\n"
    "--json FILE -- also write the results to FILE as JSON (-: standard output)\n"
    "--json-lines FILE -- the same, a complete object a line, the summary last\n"
    "--stdin FILE -- feed FILE to each run through a pipe (default /dev/null)\n"
    "--no-compare -- do not hold each run's output to the baseline's\n"
    "--trace -- trace each run: which calls the signals cut short, and where;\n"
    "    with a fault, replay each site alone to find the one that breaks it\n"
    "--sites N -- with --trace, replay at most N sites (1 to 1000; default 20)\n"
    "--replays N -- with --trace, runs of each site's replay (1 to 100; default 3)\n"
    "--no-replay -- with --trace, no replays\n"
    "--stdout-file -- each run's output to a file of its own, not a pipe\n"
    "--prepare CMD, --check CMD -- sh -c CMD before and after each run; a check\n"
    "    that fails fails the run; each run's own directory in BRIVET_RUN_DIR\n"
    "--odd-faster X, --odd-slower X -- a run X times faster than the baseline\n"
    "    (3), or slower than the median at its interval (2.5), is odd\n"
    "--time-is-fault -- an odd run is a fault\n"
    "--shard I/N -- only the I-th of N shares of the runs (1 to N): those whose\n"
    "    index, from 0 across intervals and runs, is I-1 modulo N\n"
    "--merge -- the whole hunt's report and status from its shards' JSON\n"
    "Long options may be shortened to a prefix that names one; -- ends options.\n"
    "Exit status:\n"
    "  0  every run was tested and passed\n"
    "  1  at least one run failed, was ended by a signal or hung\n"
    "  2  no fault found, but the hunt was not whole: wrong arguments, a\n"
    "     baseline that failed, untested runs, or brivet-hunt's own failure\n"
    "     (a run not started, a report or JSON file not written)\n";

constexpr int decimal = 10;
// getopt_long's values for the long options start past every letter.
constexpr int first_long = 256;

// The usage text writes this list out again, so the two must change together.
constexpr uint32_t default_intervals[] = {10, 20, 50, 100, 200, 500, 1000, 10000};
// The usage text and the refusals in read_option and replay_option spell these limits out in
// digits, so a limit changed here must be changed there too.
constexpr long runs_max = 10000;
constexpr long sites_max = 1000;
constexpr long replays_max = 100;
// Each run in flight holds four descriptors.
constexpr long jobs_max = 64;
// Beyond these a hunt is surely a slip, and its results would not fit in
// memory.
constexpr size_t intervals_max = 1000;
// Also bounds both numbers of --shard: with more shares than runs, some shares would hold no run.
constexpr size_t total_runs_max = 100000;
// A day: longer bounds are surely a slip.
constexpr double seconds_max = 86400;

// A wrong command line: the cause, then where to find the usage.
int usage(const std::string &line)
{
	usage_line(program, line.c_str());
	return status_not_hunted;
}

std::string quoted(const char *text)
{
	char escaped[escaped_size];
	escape_name(text, escaped, sizeof escaped);
	return std::string("'") + escaped + "'";
}

// A plain decimal integer from 1 to max, nothing before or after it.
int count_from_text(const char *text, long max, int *count)
{
	// Testing the first digit apart refuses an empty text, a sign and a leading zero, so 0 and 007
	// fail and a result is at least 1.
	if (*text < '1' || *text > '9')
		return -1;
	long n = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		n = n * decimal + (*p - '0');
		// Tested after each digit, so n stays below ten times max plus ten and cannot overflow,
		// however long the text: with max 64, "99999" stops at its second digit. *count is written
		// only on success.
		if (n > max)
			return -1;
	}
	*count = static_cast<int>(n);
	return 0;
}

// Seconds: digits, with at most one '.' and digits after it.
int seconds_from_text(const char *text, double *seconds)
{
	int digits = 0;
	int dots = 0;
	// strtod alone would also take leading blanks, signs, exponents, hexadecimal, "inf" and "nan";
	// this loop lets only digits and dots reach it.
	for (const char *p = text; *p != '\0'; p++) {
		if (*p == '.')
			dots++;
		else if (*p >= '0' && *p <= '9')
			digits++;
		else
			return -1;
	}
	// "2.5" and ".5" pass; "5.", "." and "1.2.3" do not. The test for no digits comes first, so an
	// empty text never gets to the index of its last character, which would lie before its start.
	if (digits == 0 || dots > 1 || text[strlen(text) - 1] == '.')
		return -1;
	char *end = nullptr;
	// strtod sets errno when a value is out of range but never clears it, so an old error would
	// otherwise refuse a good number.
	errno = 0;
	const double value = strtod(text, &end);
	if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 ||
	    value > seconds_max)
		return -1;
	*seconds = value;
	return 0;
}

// Replaces the list rather than adding to it, so -i overrides the defaults and a second -i
// overrides the first. It prints its own refusal, because only here is it known which item was
// wrong.
int intervals_from_text(const char *text, std::vector<uint32_t> *intervals)
{
	intervals->clear();
	const std::string all = text;
	size_t at = 0;
	for (;;) {
		// For "10,20" the first item runs from 0 up to the comma at 2, and the next starts at 3.
		// There comma is npos, which substr takes as the rest of the text. An empty item, as in
		// "10,,20", is not skipped but goes to usecs_from_text like the others.
		const size_t comma = all.find(',', at);
		const std::string item =
		    all.substr(at, comma == std::string::npos ? comma : comma - at);
		uint32_t usecs = 0;
		if (usecs_from_text(item.c_str(), &usecs) != 0)
			return usage(quoted(item.c_str()) + ": " + usecs_refusal);
		// Each interval is a row of its own, counting its own runs.
		if (std::find(intervals->begin(), intervals->end(), usecs) != intervals->end())
			return usage(quoted(item.c_str()) + ": " + std::to_string(usecs) +
				     " us is in the list twice");
		// Tested before adding, so the list never grows past intervals_max, which also bounds the
		// linear search for duplicates above.
		if (intervals->size() == intervals_max)
			return usage("-i: at most " + std::to_string(intervals_max) + " intervals");
		intervals->push_back(usecs);
		if (comma == std::string::npos)
			return 0;
		at = comma + 1;
	}
}

// Whether text reads as -i's list of intervals.
bool looks_like_intervals(const char *text)
{
	// Splits the text as intervals_from_text does but prints nothing and ignores duplicates and
	// length: refuse_signal asks only in order to word its message, after the text has failed as a
	// signal.
	const std::string all = text;
	size_t at = 0;
	for (;;) {
		const size_t comma = all.find(',', at);
		const std::string item =
		    all.substr(at, comma == std::string::npos ? comma : comma - at);
		uint32_t usecs = 0;
		if (usecs_from_text(item.c_str(), &usecs) != 0)
			return false;
		if (comma == std::string::npos)
			return true;
		at = comma + 1;
	}
}

// option_name relies on these values lying past the letters: below first_long it prints the value
// itself after one dash, and from there on it looks the name up.
enum {
	opt_json = first_long,
	opt_json_lines,
	opt_help,
	opt_version,
	opt_stdin,
	opt_no_compare,
	opt_prepare,
	opt_check,
	opt_odd_faster,
	opt_odd_slower,
	opt_time_is_fault,
	opt_stdout_file,
	opt_trace,
	opt_shard,
	opt_merge,
	opt_sites,
	opt_replays,
	opt_no_replay
};

// --shard I/N, 1 <= I <= N: 0, or the usage's status.
int shard_from_text(const char *text, struct options *o)
{
	const char *slash = strchr(text, '/');
	// Without a slash the index stays empty, and the null test below refuses the text before
	// anything is read past the slash.
	const std::string index(text, slash == nullptr ? 0 : static_cast<size_t>(slash - text));
	if (slash == nullptr ||
	    count_from_text(index.c_str(), static_cast<long>(total_runs_max), &o->shard_index) !=
		0 ||
	    count_from_text(slash + 1, static_cast<long>(total_runs_max), &o->shard_count) != 0 ||
	    o->shard_index > o->shard_count)
		return usage(quoted(text) + ": a shard is I/N, I from 1 to N: 1/4 to 4/4 for four");
	return 0;
}

// --trace's replays: --sites, --replays, --no-replay.
int replay_option(int c, struct options *o)
{
	// Keeps the first of these options by name, for read_arguments to quote if --trace turns out
	// to be missing. The names are string literals, so the pointer stays valid.
	if (o->replay_option == nullptr)
		o->replay_option = c == opt_sites     ? "--sites"
				   : c == opt_replays ? "--replays"
						      : "--no-replay";
	if (c == opt_no_replay) {
		// Nothing here sets replay again, so --no-replay holds even when --sites or --replays
		// follows it.
		o->replay = 0;
		return 0;
	}
	if (c == opt_sites && count_from_text(optarg, sites_max, &o->sites) != 0)
		return usage(quoted(optarg) + ": sites must be 1 to 1000");
	if (c == opt_replays && count_from_text(optarg, replays_max, &o->replays) != 0)
		return usage(quoted(optarg) + ": replays must be 1 to 100");
	return 0;
}

// --json FILE, or --json-lines FILE (lines 1): one document, of one form.
int read_json_option(int lines, struct options *o)
{
	// An empty o->json stands for no file given, as the next test reads it, so an empty name
	// cannot be stored.
	if (*optarg == '\0')
		return usage(std::string(lines ? "--json-lines" : "--json") + " needs a file name");
	// Repeating one form is allowed and the last name wins; only a change of form is refused,
	// since json_lines holds for the one file.
	if (!o->json.empty() && o->json_lines != lines)
		return usage("--json and --json-lines: give one of them");
	o->json = optarg;
	o->json_lines = lines;
	return 0;
}

// One option and its value: 0 to go on, else as read_arguments returns.
int read_option(int c, const struct option_fault *f, struct options *o)
{
	switch (c) {
	case 'a':
		o->all = 1;
		break;
	case 'c':
		o->preload = 1;
		break;
	case 'n':
		o->nowait = 1;
		break;
	case opt_trace:
		o->trace = 1;
		break;
	case opt_sites:
	case opt_replays:
	case opt_no_replay:
		return replay_option(c, o);
	case 'q':
		o->quiet = 1;
		break;
	case 'r':
		if (count_from_text(optarg, runs_max, &o->runs) != 0)
			return usage(quoted(optarg) + ": runs must be 1 to 10000");
		break;
	case 't':
		if (seconds_from_text(optarg, &o->seconds) != 0)
			return usage(quoted(optarg) +
				     ": seconds must be a positive decimal number, at most "
				     "86400");
		break;
	case 'i':
		// The cause has been printed already; calling usage here would print a second one.
		if (intervals_from_text(optarg, &o->intervals) != 0)
			return status_not_hunted;
		break;
	case 'j':
		if (count_from_text(optarg, jobs_max, &o->jobs) != 0)
			return usage(quoted(optarg) + ": jobs must be 1 to 64");
		break;
	case opt_stdin:
		if (*optarg == '\0')
			return usage("--stdin needs a file name");
		o->stdin_path = optarg;
		break;
	case opt_prepare:
		o->prepare = optarg;
		break;
	case opt_check:
		o->check = optarg;
		break;
	case opt_odd_faster:
	case opt_odd_slower:
		// A factor is written as seconds are, so it shares their parser and with it the upper
		// limit of 86400. Exactly 1 is refused too, as it would mean no difference in speed.
		if (seconds_from_text(optarg,
				      c == opt_odd_faster ? &o->odd_faster : &o->odd_slower) != 0 ||
		    (c == opt_odd_faster ? o->odd_faster : o->odd_slower) <= 1)
			return usage(quoted(optarg) +
				     ": a factor must be a decimal number above 1");
		break;
	case opt_stdout_file:
		o->stdout_file = 1;
		break;
	case opt_time_is_fault:
		o->time_is_fault = 1;
		break;
	case opt_no_compare:
		o->compare = 0;
		break;
	case opt_shard:
		return shard_from_text(optarg, o);
	case opt_merge:
		o->merge = 1;
		break;
	case opt_json:
	case opt_json_lines:
		return read_json_option(c == opt_json_lines ? 1 : 0, o);
	case opt_help:
		// The size leaves out the terminating null. A successful write gives -1, not 0, so that
		// read_arguments stops here and does not go on to ask for a signal and a command.
		return output_write(program, STDOUT_FILENO, usage_text, sizeof usage_text - 1) == 0
			   ? -1
			   : status_not_hunted;
	case opt_version: {
		constexpr char version[] = "brivet-hunt (brivet) " BRIVET_VERSION "\n";
		return output_write(program, STDOUT_FILENO, version, sizeof version - 1) == 0
			   ? -1
			   : status_not_hunted;
	}
	default:
		// The cause comes from option_next, through the fault that read_arguments passes to both.
		return usage(f->cause);
	}
	return 0;
}

// "-r", "--stdin": the option whose value is c, as the usage names it.
std::string option_name(int c, const struct option *longs)
{
	// A long option with a short form has the letter as its value, so --runs is named as "-r"
	// here.
	if (c < first_long)
		return std::string("-") + static_cast<char>(c);
	for (const struct option *l = longs; l->name != nullptr; l++)
		if (l->val == c)
			return std::string("--") + l->name;
	return "?";
}

// The signal word refused, where it names none or one that the options
// cannot use: as usage returns; else 0.
int refuse_signal(const struct options *o, const char *word)
{
	// brivet-run takes the interval before the signal; a habit from it
	// would otherwise be told only that 100 is no signal.
	if (o->signal == 0 && looks_like_intervals(word))
		return usage(quoted(word) + ": " + signal_refusal(word) +
			     "; intervals are given with -i");
	if (o->signal == 0)
		return usage(quoted(word) + ": " + signal_refusal(word));
	// It cannot be caught, so no run would ever be signalled.
	if (o->signal == SIGKILL)
		return usage(quoted(word) + ": cannot be caught");
	// A stop-and-continue cycle meets no handler.
	if (o->signal == SIGSTOP && o->preload)
		return usage(quoted(word) + ": no handler changes a stop; drop -c");
	if (o->signal == SIGSTOP && o->trace)
		return usage(quoted(word) +
			     ": the stop-and-continue cycle cannot be traced: a traced process's "
			     "stop is its tracer's to see; drop --trace");
	if (o->signal == SIGSTOP && o->nowait)
		return usage(quoted(word) +
			     ": a stop-and-continue cycle waits for no handler; drop -n");
	// Sent at once to a command that does not catch it, it would stop the
	// command with nothing to continue it.
	if (o->nowait && (o->signal == SIGTSTP || o->signal == SIGTTIN || o->signal == SIGTTOU))
		return usage(quoted(word) +
			     ": would stop a command that does not catch it, for ever; without -n "
			     "brivet-hunt waits for a handler, and STOP stops and continues");
	return 0;
}

} // namespace

// Returns 0 with *o filled, -1 once help or version text is written, or status_not_hunted after a
// refusal, when *o may be partly changed. Only the intervals get their default here; the caller's
// *o must already hold the others. o->command points into argv, which must outlive it.
int read_arguments(int argc, char **argv, struct options *o)
{
	// A row with a letter shares its case in read_option with the short option. The null row ends
	// the table, and option_name's loop stops there.
	static const struct option longs[] = {
	    {"all", no_argument, nullptr, 'a'},
	    {"preload", no_argument, nullptr, 'c'},
	    {"no-wait", no_argument, nullptr, 'n'},
	    {"quiet", no_argument, nullptr, 'q'},
	    {"runs", required_argument, nullptr, 'r'},
	    {"timeout", required_argument, nullptr, 't'},
	    {"intervals", required_argument, nullptr, 'i'},
	    {"jobs", required_argument, nullptr, 'j'},
	    {"json", required_argument, nullptr, opt_json},
	    {"json-lines", required_argument, nullptr, opt_json_lines},
	    {"stdin", required_argument, nullptr, opt_stdin},
	    {"no-compare", no_argument, nullptr, opt_no_compare},
	    {"trace", no_argument, nullptr, opt_trace},
	    {"sites", required_argument, nullptr, opt_sites},
	    {"replays", required_argument, nullptr, opt_replays},
	    {"no-replay", no_argument, nullptr, opt_no_replay},
	    {"prepare", required_argument, nullptr, opt_prepare},
	    {"check", required_argument, nullptr, opt_check},
	    {"odd-faster", required_argument, nullptr, opt_odd_faster},
	    {"odd-slower", required_argument, nullptr, opt_odd_slower},
	    {"time-is-fault", no_argument, nullptr, opt_time_is_fault},
	    {"stdout-file", no_argument, nullptr, opt_stdout_file},
	    {"shard", required_argument, nullptr, opt_shard},
	    {"merge", no_argument, nullptr, opt_merge},
	    {"help", no_argument, nullptr, opt_help},
	    {"version", no_argument, nullptr, opt_version},
	    {nullptr, 0, nullptr, 0}};
	// Must come before the options are read, or it would overwrite the list from -i.
	o->intervals.assign(std::begin(default_intervals), std::end(default_intervals));
	if (argc < 1)
		return usage("command is missing");
	struct option_reader reader;
	struct option_fault fault {};
	// What a merge takes from its shards, and may not be given anew.
	std::string hunt_option;
	for (int c = 0;
	     (c = option_next(&reader, argc, argv, "acnqr:t:i:j:", longs, &fault)) != -1;) {
		const int status = read_option(c, &fault, o);
		if (status != 0)
			return status;
		// Only noted here, not refused, because --merge may still follow, as in "-r 5 --merge".
		// --json-lines is not among the exceptions, so a merge refuses it.
		if (c != 'q' && c != opt_json && c != opt_merge && hunt_option.empty())
			hunt_option = option_name(c, longs);
	}
	if (o->merge) {
		if (!hunt_option.empty())
			return usage(quoted(hunt_option.c_str()) +
				     ": --merge takes only -q and --json; the rest comes from "
				     "the shards");
		if (argc - optind < 1)
			return usage("--merge needs the shards' JSON files");
		// For a merge, command holds the shards' files instead of a program and its arguments; the
		// null pointer that closes argv ends this list too.
		o->command = argv + optind;
		return 0;
	}
	// Has to wait for the last option, because --trace may come after --sites.
	if (o->replay_option != nullptr && !o->trace)
		return usage(std::string(o->replay_option) +
			     " replays the sites a trace names; add --trace");
	if (argc - optind < 1)
		return usage("signal and command are missing");
	// A single word left is taken for the signal, so the message can name just the command.
	if (argc - optind < 2)
		return usage("command is missing");
	// Stored before it is judged, because refuse_signal weighs o->signal against -c, -n and
	// --trace.
	o->signal = signal_from_text(argv[optind]);
	const int refused = refuse_signal(o, argv[optind]);
	if (refused != 0)
		return refused;
	// Each limit alone would still allow 1000 intervals of 10000 runs, ten million in all. Ten
	// intervals of 10000 just pass; eleven do not.
	if (o->intervals.size() * static_cast<size_t>(o->runs) > total_runs_max)
		return usage(std::to_string(o->intervals.size()) + " intervals of " +
			     std::to_string(o->runs) + " runs: at most " +
			     std::to_string(total_runs_max) + " runs in all");
	o->command = argv + optind + 1;
	return 0;
}
