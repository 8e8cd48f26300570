// SPDX-License-Identifier: ISC
#include "signals.h"
#include "text.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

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

// Decimal digits alone, as a number up to limit; -1 for anything else.
int plain_number(const char *text, int limit)
{
	if (*text == '\0')
		return -1;
	int value = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9' || value > limit)
			return -1;
		value = value * decimal + (*p - '0');
	}
	return value <= limit ? value : -1;
}

// The n of "+n" or "-n" (sign as given) after RTMIN or RTMAX: decimal
// digits alone, nothing after them. The bare name counts as an offset of 0.
int rt_offset(const char *text, char sign, int *offset)
{
	*offset = 0;
	if (*text == '\0')
		return 0;
	if (*text != sign)
		return -1;
	*offset = plain_number(text + 1, SIGRTMAX);
	return *offset >= 0 ? 0 : -1;
}

} // namespace

int signal_kept(int signal)
{
	// The kernel's first real-time signal; glibc's SIGRTMIN comes after the
	// ones it keeps (cancellation, set-ID calls across threads).
	constexpr int kernel_rtmin = 32;
	return signal >= kernel_rtmin && signal < SIGRTMIN;
}

const char *signal_refusal(const char *text)
{
	if (!is_letter(*text) && signal_kept(plain_number(text, SIGRTMAX)))
		return "is kept by the C library for its threads (SIGRTMIN and up are free)";
	return "no such signal";
}

int signal_from_text(const char *text)
{
	if (!is_letter(*text)) {
		const int number = plain_number(text, SIGRTMAX);
		return number >= 1 && !signal_kept(number) ? number : 0;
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
	// Built with the library's own formatter: the signalling child names
	// signals in its lines.
	struct message_text t {};
	message_start(&t, name, size);
	message_add(&t, "SIG");
	for (const signal_entry &entry : signal_names) {
		if (entry.number == signal) {
			message_add(&t, entry.name);
			return;
		}
	}
	// As kill -l writes them: the lower half up from RTMIN, the rest down
	// from RTMAX.
	const int from_min = signal - SIGRTMIN;
	const int from_max = SIGRTMAX - signal;
	if (from_min < 0 || from_max < 0) {
		message_add_number(&t, signal);
	} else if (from_min <= (SIGRTMAX - SIGRTMIN) / 2) {
		message_add(&t, from_min == 0 ? "RTMIN" : "RTMIN+");
		if (from_min > 0)
			message_add_number(&t, from_min);
	} else {
		message_add(&t, from_max == 0 ? "RTMAX" : "RTMAX-");
		if (from_max > 0)
			message_add_number(&t, from_max);
	}
}

size_t signal_list(char *text, size_t size)
{
	size_t n = 0;
	for (int signal = 1; signal <= SIGRTMAX; signal++) {
		char name[signal_name_size];
		signal_name(signal, name, sizeof name);
		// A number with no name of its own (32, 33: the C library's) is
		// not listed; it is taken as a number.
		if (strncmp(name, "SIG", prefix_length) != 0 ||
		    (name[prefix_length] >= '0' && name[prefix_length] <= '9'))
			continue;
		const int length = snprintf(text + n, size - n, "%s\n", name + prefix_length);
		if (length < 0 || n + static_cast<size_t>(length) >= size)
			break;
		n += static_cast<size_t>(length);
	}
	return n;
}
