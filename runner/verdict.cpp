// SPDX-License-Identifier: ISC
// What a run tested, as a record and as the line that says it.
#include "runner.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int64_t usecs_per_msec = 1000;
constexpr uint64_t percent = 100;

// A line built in pieces; it stays within its buffer.
struct text {
	char *at;
	size_t size;
	size_t length;
};

// A C variadic, for vsnprintf's checked formats.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void add(struct text *t, const char *format, ...)
{
	if (t->length >= t->size)
		return;
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(t->at + t->length, t->size - t->length, format, args);
	va_end(args);
	if (n > 0)
		t->length += static_cast<size_t>(n);
	if (t->length >= t->size)
		t->length = t->size - 1;
}

int mostly_blocked(const struct verdict *v)
{
	return v->checks >= checks_min && v->blocked * 2 > v->checks;
}

// Seconds with three decimals, from whole numbers.
void add_seconds(struct text *t, int64_t usecs)
{
	const int64_t msecs = usecs / usecs_per_msec;
	add(t, "%lld.%03lld s", static_cast<long long>(msecs / usecs_per_msec),
	    static_cast<long long>(msecs % usecs_per_msec));
}

void add_name(struct text *t, const struct run_request *r, const struct verdict *v)
{
	char who[shown_size];
	command_shown(r->command[0], v->name, who, sizeof who);
	add(t, "%s", who);
}

void add_checks(struct text *t, const struct verdict *v)
{
	if (!v->checked)
		add(t, "; nothing could be checked");
	else if (v->checks < checks_min)
		add(t, "; too few checks (%llu) to tell how often it was blocked",
		    static_cast<unsigned long long>(v->checks));
	else
		add(t, "; blocked or pending at %llu%% of %llu checks",
		    static_cast<unsigned long long>(v->blocked * percent / v->checks),
		    static_cast<unsigned long long>(v->checks));
}

void add_failures(struct text *t, const struct verdict *v)
{
	if (v->failed > 0)
		add(t, "; %llu sends failed (the first: %s)",
		    static_cast<unsigned long long>(v->failed), strerror(v->first_error));
}

void add_preload(struct text *t, const struct run_request *r, const struct verdict *v)
{
	if (r->library == nullptr)
		return;
	if (!v->preloaded)
		add(t, "; the preload library did not load");
	else if (v->handled < 0)
		add(t, "; handled unknown");
	else
		add(t, "; handled %lld", static_cast<long long>(v->handled));
}

} // namespace

int verdict_untested(const struct verdict *v)
{
	return v->sent == 0 || mostly_blocked(v);
}

int verdict_line(const struct run_request *r, const struct verdict *v, char *line, size_t size)
{
	if (size == 0)
		return 0;
	char signal[signal_name_size];
	signal_name(r->signal, signal, sizeof signal);
	struct text t = {line, size, 0};
	if (r->verbose) {
		add(&t, "brivet-run: sent %llu %s to ", static_cast<unsigned long long>(v->sent),
		    signal);
		add_name(&t, r, v);
		add(&t, " in ");
		add_seconds(&t, v->ran_usecs);
		if (v->first_usecs >= 0)
			add(&t, "; the first %lld.%03lld ms after %s",
			    static_cast<long long>(v->first_usecs / usecs_per_msec),
			    static_cast<long long>(v->first_usecs % usecs_per_msec),
			    r->wait ? "the handler was seen" : "the start");
		else if (!v->caught)
			add(&t, "; it ended before it caught %s", signal);
		// Checks are made while signalling, and only then say anything.
		if (v->caught)
			add_checks(&t, v);
		add_failures(&t, v);
		add_preload(&t, r, v);
		if (v->sent > 0 && mostly_blocked(v))
			add(&t, "; so it was hardly tested");
	} else if (v->sent == 0) {
		add(&t, "brivet-run: sent no signal: ");
		add_name(&t, r, v);
		add(&t, " ran ");
		add_seconds(&t, v->ran_usecs);
		add(&t, v->caught ? ", ending before the first %s" : " and never caught %s",
		    signal);
		add_failures(&t, v);
	} else if (mostly_blocked(v)) {
		add(&t, "brivet-run: ");
		add_name(&t, r, v);
		add(&t, " had %s blocked or still pending at %llu%% of %llu checks; %llu sent",
		    signal, static_cast<unsigned long long>(v->blocked * percent / v->checks),
		    static_cast<unsigned long long>(v->checks),
		    static_cast<unsigned long long>(v->sent));
		add_failures(&t, v);
	} else if (v->failed > 0) {
		const uint64_t tries = v->failed + v->sent;
		add(&t, "brivet-run: %llu of %llu sends of %s to ",
		    static_cast<unsigned long long>(v->failed),
		    static_cast<unsigned long long>(tries), signal);
		add_name(&t, r, v);
		add(&t, " failed (the first: %s)", strerror(v->first_error));
	} else {
		return 0;
	}
	add(&t, "\n");
	// A cut line still ends.
	if (t.length > 0 && line[t.length - 1] != '\n')
		line[t.length - 1] = '\n';
	return static_cast<int>(t.length);
}

int verdict_read(int fd, struct verdict *v, int timeout_ms)
{
	*v = {};
	auto *bytes = reinterpret_cast<char *>(v);
	size_t have = 0;
	struct pollfd p = {fd, POLLIN, 0};
	while (have < sizeof *v) {
		const int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return -1;
		const ssize_t n = read(fd, bytes + have, sizeof *v - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		have += static_cast<size_t>(n);
	}
	return v->size == sizeof *v ? 0 : -1;
}
