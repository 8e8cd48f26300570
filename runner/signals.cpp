// SPDX-License-Identifier: ISC
#include "runner.h"
#include "signaller.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <strings.h>

namespace {

struct signal_entry {
	const char *name;
	int number;
};

// Where a number has two names, the first is the one written.
constexpr signal_entry signal_names[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},     {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT}, {"IOT", SIGIOT},       {"BUS", SIGBUS},
    {"FPE", SIGFPE},       {"KILL", SIGKILL}, {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},
    {"USR2", SIGUSR2},     {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"TERM", SIGTERM},
#ifdef SIGSTKFLT
    {"STKFLT", SIGSTKFLT},
#endif
    {"CHLD", SIGCHLD},     {"CLD", SIGCHLD},  {"CONT", SIGCONT},     {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"URG", SIGURG},
    {"XCPU", SIGXCPU},     {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"WINCH", SIGWINCH},   {"IO", SIGIO},     {"POLL", SIGPOLL},     {"PWR", SIGPWR},
    {"SYS", SIGSYS},
};

constexpr size_t prefix_length = 3; // "SIG"
constexpr size_t rt_length = 5;     // "RTMIN", "RTMAX"
constexpr int decimal = 10;

int is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The n of "+n" or "-n" (sign as given) after RTMIN or RTMAX: decimal
// digits alone, nothing after them. The bare name counts as an offset of 0.
int rt_offset(const char *text, char sign, int *offset)
{
	*offset = 0;
	if (*text == '\0')
		return 0;
	if (*text != sign || text[1] == '\0')
		return -1;
	for (const char *p = text + 1; *p != '\0'; p++) {
		if (*p < '0' || *p > '9' || *offset > SIGRTMAX)
			return -1;
		*offset = *offset * decimal + (*p - '0');
	}
	return 0;
}

} // namespace

int signal_from_text(const char *text)
{
	if (!is_letter(*text)) {
		const int saved = errno;
		errno = 0;
		const auto number = static_cast<int32_t>(convert_number(text));
		const int range_error = errno != 0;
		errno = saved;
		return !range_error && number >= 1 && number <= SIGRTMAX ? number : 0;
	}

	const char *name =
	    strncasecmp(text, "SIG", prefix_length) == 0 ? text + prefix_length : text;
	for (const signal_entry &entry : signal_names)
		if (strcasecmp(name, entry.name) == 0)
			return entry.number;

	// glibc takes the lowest real-time signals for itself, so their
	// numbers are known only at run time.
	int offset = 0;
	if (strncasecmp(name, "RTMIN", rt_length) == 0 &&
	    rt_offset(name + rt_length, '+', &offset) == 0 && offset <= SIGRTMAX - SIGRTMIN)
		return SIGRTMIN + offset;
	if (strncasecmp(name, "RTMAX", rt_length) == 0 &&
	    rt_offset(name + rt_length, '-', &offset) == 0 && offset <= SIGRTMAX - SIGRTMIN)
		return SIGRTMAX - offset;
	return 0;
}

void signal_name(int signal, char *name, size_t size)
{
	for (const signal_entry &entry : signal_names) {
		if (entry.number == signal) {
			(void)snprintf(name, size, "SIG%s", entry.name);
			return;
		}
	}
	// As kill -l writes them: the lower half up from RTMIN, the rest down
	// from RTMAX.
	const int from_min = signal - SIGRTMIN;
	const int from_max = SIGRTMAX - signal;
	if (from_min < 0 || from_max < 0)
		(void)snprintf(name, size, "SIG%d", signal);
	else if (from_min == 0)
		(void)snprintf(name, size, "SIGRTMIN");
	else if (from_max == 0)
		(void)snprintf(name, size, "SIGRTMAX");
	else if (from_min <= (SIGRTMAX - SIGRTMIN) / 2)
		(void)snprintf(name, size, "SIGRTMIN+%d", from_min);
	else
		(void)snprintf(name, size, "SIGRTMAX-%d", from_max);
}
