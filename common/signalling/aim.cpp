// SPDX-License-Identifier: ISC
// --only SITE (aim.h): the signatures of the site's calls, learned by
// unwinding a sleeping thread once each, and checked at every look.
#include "aim.h"

#include "proc.h"
#include "unwind.h"

#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t signatures_max = 64;
constexpr size_t frames_max = 8;
// The stack read to find the return address's offset: the C library's
// frames below the program's are far smaller.
constexpr size_t window_words = 256;
constexpr int decimal = 10;
constexpr int hex = 16;
// A syscall file's numbers after the call's: six arguments, sp and pc.
constexpr size_t syscall_fields = 8;

// A call from pc whose stack holds return at sp + offset (offset -1: the
// call and pc alone name the site, which the program made itself) is at
// the site, or not.
struct signature {
	long nr;
	uint64_t pc;
	int64_t offset;
	uint64_t ret;
	int at_site;
	int blocked; // its entry among the blocked sites, -1 past the table
};

constexpr size_t blocked_max = 32;
constexpr size_t name_size = unwind_name_size;
struct blocked_site {
	long nr;
	int line;
	uint64_t looks;
	char function[name_size];
	char file[name_size];
};

struct aim {
	const char *site;
	pid_t command;
	size_t signatures;
	size_t next; // the one to replace once the table is full
	struct signature signature[signatures_max];
	size_t blocked;
	uint64_t blocked_beyond;
	struct blocked_site blocked_site[blocked_max];
};

struct aim a;

const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

// "file:line": digits after the last colon, and no colon just before it
// (a C++ name's "::").
int line_form(const char *site, size_t *file_length, int *line)
{
	const char *colon = strrchr(site, ':');
	if (colon == nullptr || colon == site || colon[1] == '\0' || colon[-1] == ':')
		return 0;
	int n = 0;
	for (const char *p = colon + 1; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return 0;
		n = n * decimal + (*p - '0');
	}
	*file_length = static_cast<size_t>(colon - site);
	*line = n;
	return 1;
}

uint64_t hex_number(const char **p)
{
	const char *at = *p;
	if (at[0] == '0' && at[1] == 'x')
		at += 2;
	uint64_t n = 0;
	for (;; at++) {
		const char c = *at;
		const int digit = c >= '0' && c <= '9'   ? c - '0'
				  : c >= 'a' && c <= 'f' ? c - 'a' + decimal
							 : -1;
		if (digit < 0)
			break;
		n = n * hex + static_cast<uint64_t>(digit);
	}
	*p = at;
	return n;
}

// NOLINTNEXTLINE(readability-non-const-parameter): process_vm_readv writes it
int read_word(uint64_t address, uint64_t *word, size_t words)
{
	struct iovec local = {word, words * sizeof *word};
	// NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the command
	struct iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(address)),
			       words * sizeof *word};
	const ssize_t n = process_vm_readv(a.command, &local, 1, &remote, 1, 0);
	return n > 0 ? static_cast<int>(static_cast<size_t>(n) / sizeof *word) : 0;
}

// The frame that names the site, as the trace picks it: the innermost
// outside the C library, or the innermost of those with a line.
int site_frame(const struct unwind_frame *frames, size_t n)
{
	int site = -1;
	for (size_t i = 0; i < n; i++) {
		if (frames[i].library)
			continue;
		if (frames[i].line > 0)
			return static_cast<int>(i);
		if (site < 0)
			site = static_cast<int>(i);
	}
	// A frame without a line past which the walk ended may have callers
	// with one: only a walk that reached the program's lines, or none at
	// all, is sure.
	return site;
}

int blocked_of(long nr, const struct unwind_frame &f)
{
	for (size_t i = 0; i < a.blocked; i++) {
		const struct blocked_site &b = a.blocked_site[i];
		if (b.nr == nr && b.line == f.line && strcmp(b.function, f.function) == 0 &&
		    strcmp(b.file, f.file) == 0)
			return static_cast<int>(i);
	}
	if (a.blocked == blocked_max)
		return -1;
	struct blocked_site &b = a.blocked_site[a.blocked];
	b = {nr, f.line, 0, {}, {}};
	memcpy(b.function, f.function, sizeof b.function);
	memcpy(b.file, f.file, sizeof b.file);
	return static_cast<int>(a.blocked++);
}

void remember(const struct signature &s)
{
	if (a.signatures < signatures_max) {
		a.signature[a.signatures++] = s;
		return;
	}
	a.signature[a.next] = s;
	a.next = (a.next + 1) % signatures_max;
}

// The name is the site's, whole or after a scope ("ns::parse",
// "(anonymous namespace)::parse").
int name_matches(const char *site, size_t site_length, const char *name, size_t length)
{
	if (site_length == 0 || site_length > length)
		return 0;
	const char *tail = name + length - site_length;
	if (strncmp(tail, site, site_length) != 0)
		return 0;
	return tail == name || (tail - name >= 2 && tail[-1] == ':' && tail[-2] == ':');
}

} // namespace

int site_matches(const char *site, const char *function, const char *file, int line)
{
	size_t file_length = 0;
	int wanted = 0;
	if (line_form(site, &file_length, &wanted)) {
		const char *base = base_name(site);
		const size_t skip = static_cast<size_t>(base - site);
		if (skip >= file_length)
			return 0;
		return line == wanted && strlen(file) == file_length - skip &&
		       strncmp(file, base, file_length - skip) == 0;
	}
	// The offsets, where the site gives one, are the same; then the names.
	const char *offset = strstr(function, "+0x");
	const size_t name_length =
	    offset != nullptr ? static_cast<size_t>(offset - function) : strlen(function);
	const char *site_offset = strstr(site, "+0x");
	if (site_offset != nullptr && (offset == nullptr || strcmp(site_offset, offset) != 0))
		return 0;
	const size_t site_length =
	    site_offset != nullptr ? static_cast<size_t>(site_offset - site) : strlen(site);
	if (name_matches(site, site_length, function, name_length))
		return 1;
	// Without its parameters, where the site gives none.
	if ((site_length > 0 && site[site_length - 1] == ')') || name_length == 0 ||
	    function[name_length - 1] != ')')
		return 0;
	int depth = 0;
	for (size_t i = name_length; i-- > 0;) {
		depth += function[i] == ')' ? 1 : function[i] == '(' ? -1 : 0;
		if (depth == 0)
			return i > 0 && name_matches(site, site_length, function, i);
	}
	return 0;
}

void aim_start(const char *site, pid_t command)
{
	a = {};
	a.site = site;
	a.command = command;
}

void aim_forget()
{
	a.signatures = 0;
	a.next = 0;
}

int aim_active()
{
	return a.site != nullptr;
}

int aim_sleeping(pid_t tid, long *nr, uint64_t *pc, uint64_t *sp)
{
	char task[sizeof "/proc/2147483647/task/"];
	char path[sizeof "/proc/2147483647/task/2147483647/syscall"];
	path_of(task, sizeof task, "/proc/", a.command, "/task/");
	path_of(path, sizeof path, task, tid, "/syscall");
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	// "nr arg1 ... arg6 sp pc", "-1 sp pc" outside a call, or "running".
	char text[sizeof "-2147483648" + syscall_fields * sizeof " 0xffffffffffffffff"];
	const ssize_t n = proc_text(fd, text, sizeof text);
	close(fd);
	if (n <= 0 || text[0] < '0' || text[0] > '9')
		return 0;
	const char *p = text;
	long number = 0;
	while (*p >= '0' && *p <= '9')
		number = number * decimal + (*p++ - '0');
	uint64_t fields[syscall_fields] = {};
	size_t count = 0;
	while (*p == ' ' && count < syscall_fields) {
		p++;
		fields[count++] = hex_number(&p);
	}
	if (count < 2)
		return 0;
	*nr = number;
	*sp = fields[count - 2];
	*pc = fields[count - 1];
	return 1;
}

namespace {

// Where, above sp, the stack holds the return address ret; -1 where the
// window does not.
int64_t offset_of(uint64_t sp, uint64_t ret)
{
	static uint64_t stack[window_words];
	const int words = read_word(sp, stack, window_words);
	for (int i = 0; i < words; i++)
		if (stack[i] == ret)
			return static_cast<int64_t>(static_cast<size_t>(i) * sizeof stack[0]);
	return -1;
}

// The signature of the call, learned where it is new; nullptr where the
// stack could not tell.
const struct signature *signature_of(pid_t tid, long nr, uint64_t pc, uint64_t sp)
{
	for (size_t i = 0; i < a.signatures; i++) {
		const struct signature &s = a.signature[i];
		if (s.nr != nr || s.pc != pc)
			continue;
		if (s.offset < 0)
			return &s;
		uint64_t word = 0;
		if (read_word(sp + static_cast<uint64_t>(s.offset), &word, 1) == 1 && word == s.ret)
			return &s;
	}
	// Not met before: the thread's stack, walked from pc and sp.
	static struct unwind_frame frames[frames_max];
	const size_t n = unwind_sleeping(a.command, tid, pc, sp, frames, frames_max);
	const int site = site_frame(frames, n);
	// A walk that ended at the call's own frame, without a line, may not
	// have reached the site (a static program's wrapper): not known.
	if (site < 0 || (n == 1 && frames[0].line == 0))
		return nullptr;
	const struct unwind_frame &f = frames[site];
	const int at_site =
	    a.site != nullptr ? site_matches(a.site, f.function, f.file, f.line) : 0;
	struct signature s = {nr, pc, -1, f.pc, at_site, blocked_of(nr, f)};
	if (site > 0) {
		s.offset = offset_of(sp, f.pc);
		if (s.offset < 0)
			return nullptr;
	}
	remember(s);
	for (size_t i = 0; i < a.signatures; i++)
		if (a.signature[i].nr == nr && a.signature[i].pc == pc &&
		    a.signature[i].offset == s.offset && a.signature[i].ret == s.ret)
			return &a.signature[i];
	return nullptr;
}

} // namespace

int aim_classify(pid_t tid, long nr, uint64_t pc, uint64_t sp)
{
	const struct signature *s = signature_of(tid, nr, pc, sp);
	return s == nullptr ? -1 : s->at_site;
}

void aim_note(pid_t tid, long nr, uint64_t pc, uint64_t sp)
{
	const struct signature *s = signature_of(tid, nr, pc, sp);
	if (s == nullptr)
		return;
	if (s->blocked >= 0)
		a.blocked_site[s->blocked].looks++;
	else
		a.blocked_beyond++;
}

size_t aim_blocked_count(uint64_t *beyond)
{
	*beyond = a.blocked_beyond;
	return a.blocked;
}

struct aim_blocked aim_blocked_at(size_t i)
{
	const struct blocked_site &b = a.blocked_site[i];
	return {b.nr, b.line, b.looks, b.function, b.file};
}
