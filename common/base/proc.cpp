// SPDX-License-Identifier: ISC
#include "proc.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Reads process state out of /proc with buffers on the stack and plain system calls. Status files
// are cut into lines by proc_status_read, and status_line files each line's value into a
// proc_status; stat files are read in one go by proc_text, and proc_stat_field then finds a field
// by counting spaces. Two walkers hand ids to a callback, one from directory entries and one from
// a children file. Descriptors passed in stay open and belong to the caller, while those opened
// from a path are closed before returning.
constexpr int hexadecimal = 16;
constexpr int decimal = 10;
constexpr size_t read_size = 4096;
// A stat line is well under this.
constexpr size_t stat_size = 1024;

// Gives 0 for a line that is not this field, so status_line can OR the result into a mask without
// first asking which line it has. strtoull skips the tab after the colon.
uint64_t mask_after(const char *line, const char *field)
{
	const size_t n = strlen(field);
	return strncmp(line, field, n) == 0 ? strtoull(line + n, nullptr, hexadecimal) : 0;
}

// The kernel writes white space, backslashes and escape in the name as C
// escapes; the name is compared, and escaped again, as it is.
void unescape_name(const char *text, char *name, size_t size)
{
	// Pairs of an escape letter and the byte it stands for: n at index 0, its newline at 1, t at
	// 2, and so on. Text holding a backslash and then n becomes one newline; a backslash before an
	// unlisted character is kept as it is.
	constexpr char escapes[] = "n\nt\tr\rf\fv\va\ae\x1b\\\\";
	size_t n = 0;
	for (const char *p = text; *p != '\0' && n + 1 < size; p++) {
		const char *e = p[0] == '\\' && p[1] != '\0' ? strchr(escapes, p[1]) : nullptr;
		// Only at an even index, where a letter stands for its byte.
		if (e != nullptr && (e - escapes) % 2 == 0) {
			name[n++] = e[1];
			p++;
		} else {
			name[n++] = *p;
		}
	}
	name[n] = '\0';
}

void status_line(const char *line, struct proc_status *s)
{
	constexpr char name_field[] = "Name:\t";
	constexpr char ppid_field[] = "PPid:\t";
	constexpr char state_field[] = "State:\t";
	if (strncmp(line, state_field, sizeof state_field - 1) == 0) {
		s->state = line[sizeof state_field - 1];
		return;
	}
	if (strncmp(line, name_field, sizeof name_field - 1) == 0) {
		unescape_name(line + sizeof name_field - 1, s->name, sizeof s->name);
		return;
	}
	if (strncmp(line, ppid_field, sizeof ppid_field - 1) == 0) {
		s->ppid =
		    static_cast<pid_t>(strtol(line + sizeof ppid_field - 1, nullptr, decimal));
		return;
	}
	// Two lines feed pending, so the masks are ORed and neither line wipes out what the other
	// gave.
	s->pending |= mask_after(line, "SigPnd:") | mask_after(line, "ShdPnd:");
	s->blocked |= mask_after(line, "SigBlk:");
	s->ignored |= mask_after(line, "SigIgn:");
	s->caught |= mask_after(line, "SigCgt:");
}

} // namespace

int proc_each_id(int dir_fd, int (*each)(void *context, pid_t id, const char *entry), void *context)
{
	// The descriptor keeps its offset between calls, so without the rewind a second walk would
	// start where the last one ended.
	if (lseek(dir_fd, 0, SEEK_SET) != 0)
		return -1;
	alignas(uint64_t) char entries[read_size];
	for (;;) {
		const long n = syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
		if (n <= 0)
			return n == 0 ? 0 : -1;
		for (long at = 0; at < n;) {
			// struct linux_dirent64: ino, off, reclen, type, name.
			constexpr size_t reclen_at = 16;
			// The name follows two 8-byte fields, a 2-byte length and a 1-byte type: 8 + 8 + 2 + 1
			// = 19.
			constexpr size_t name_at = 19;
			unsigned short reclen = 0;
			// Copied out with memcpy, as the char buffer holds no unsigned short object to read
			// through a pointer.
			memcpy(&reclen, entries + at + reclen_at, sizeof reclen);
			const char *entry = entries + at + name_at;
			// Moves on before the callback runs; entry still points at the current name, which
			// lasts only until the next getdents64 refills the buffer.
			at += reclen;
			if (*entry >= '1' && *entry <= '9' &&
			    each(context, static_cast<pid_t>(strtol(entry, nullptr, decimal)),
				 entry) != 0)
				return 1;
		}
	}
}

int proc_children_each(int dir, const char *path, int (*each)(void *context, pid_t child),
		       void *context)
{
	const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char buf[read_size];
	// These two outlive a single read: if one ends in "12" and the next starts with "34 ", pid
	// goes from 12 to 1234 before each is called. in_number keeps repeated separators from
	// reporting an id of 0.
	long pid = 0;
	int in_number = 0;
	int stopped = 0;
	for (;;) {
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			const int error = errno;
			close(fd);
			errno = error;
			return -1;
		}
		if (n == 0)
			break;
		// An id may be split between two reads.
		for (ssize_t i = 0; i < n && !stopped; i++) {
			if (buf[i] >= '0' && buf[i] <= '9') {
				pid = pid * decimal + (buf[i] - '0');
				in_number = 1;
			} else if (in_number) {
				stopped = each(context, static_cast<pid_t>(pid));
				pid = 0;
				in_number = 0;
			}
		}
		if (stopped)
			break;
	}
	// An id that runs up to the end of the file has no separator to trigger the call in the loop.
	if (in_number && !stopped)
		(void)each(context, static_cast<pid_t>(pid));
	close(fd);
	return 0;
}

void path_of(char *out, size_t size, const char *before, int64_t id, const char *after)
{
	struct message_text t {};
	message_start(&t, out, size);
	message_add(&t, before);
	message_add_number(&t, id);
	message_add(&t, after);
}

void path_named(char *out, size_t size, const char *before, const char *name, const char *after)
{
	struct message_text t {};
	message_start(&t, out, size);
	for (const char *piece : {before, name, after})
		message_add(&t, piece);
}

int signal_in(uint64_t mask, int signal)
{
	// Signal 1 is bit 0, so mask 0x200 holds signal 10. signal must be from 1 to 64, or the shift
	// is undefined.
	return ((mask >> (signal - 1)) & 1U) != 0;
}

int proc_status_read(int fd, struct proc_status *s)
{
	*s = {};
	s->ppid = -1;
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	char buf[read_size];
	size_t have = 0;
	// Set while the rest of an overlong line is still arriving; the newline that ends that line
	// clears it, and the next line is parsed as usual.
	int skipping = 0;
	int read_any = 0;
	for (;;) {
		const ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
		if (n < 0 && errno == EINTR)
			continue;
		// End of file counts as success only if something was read. On an error, s may hold the
		// fields parsed so far.
		if (n <= 0)
			return n == 0 && read_any ? 0 : -1;
		read_any = 1;
		have += static_cast<size_t>(n);
		size_t start = 0;
		for (;;) {
			char *newline =
			    static_cast<char *>(memchr(buf + start, '\n', have - start));
			if (newline == nullptr)
				break;
			*newline = '\0';
			if (!skipping)
				status_line(buf + start, s);
			skipping = 0;
			start = static_cast<size_t>(newline - buf) + 1;
		}
		// The unfinished line moves to the front, so the next read appends to it and it is parsed
		// once, whole.
		memmove(buf, buf + start, have - start);
		have -= start;
		// A full buffer without a newline would leave the next read no room, and its 0 would pass
		// for end of file.
		if (have == sizeof buf - 1) {
			skipping = 1;
			have = 0;
		}
	}
}

int proc_status_at(int dir, const char *path, struct proc_status *s)
{
	const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*s = {};
		// Leaves s as proc_status_read does before parsing, so a failed open does not keep values
		// from an earlier call.
		s->ppid = -1;
		return -1;
	}
	const int read = proc_status_read(fd, s);
	close(fd);
	return read;
}

ssize_t proc_text(int fd, char *text, size_t size)
{
	if (size == 0)
		return -1;
	ssize_t n = 0;
	do
		n = pread(fd, text, size - 1, 0);
	while (n < 0 && errno == EINTR);
	if (n <= 0) {
		text[0] = '\0';
		return -1;
	}
	text[n] = '\0';
	return n;
}

const char *proc_stat_field(const char *text, int field)
{
	// At the last ')': the space before the state is the first one after it.
	const char *at = strrchr(text, ')');
	// Each step moves to the space before the next field. In "7 (a) b) S 1", field 3 takes one
	// step and lands on S, and field 4 takes two and lands on 1.
	for (int f = stat_state - 1; at != nullptr && f < field; f++)
		at = strchr(at + 1, ' ');
	return at != nullptr && at[1] != '\0' ? at + 1 : nullptr;
}

int64_t proc_stat_number(int fd, int field)
{
	char text[stat_size];
	if (proc_text(fd, text, sizeof text) < 0)
		return -1;
	const char *at = proc_stat_field(text, field);
	return at != nullptr ? static_cast<int64_t>(strtoull(at, nullptr, decimal)) : -1;
}

int proc_usable()
{
	// Without /proc the link is missing; in a PID namespace whose /proc was
	// mounted outside it, the link names another number than ours.
	char link[sizeof "2147483647"];
	const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
	if (n <= 0)
		return 0;
	// readlink does not end its result with '\0', which is why one byte was held back.
	link[n] = '\0';
	char *end = nullptr;
	const long pid = strtol(link, &end, 10);
	return *end == '\0' && pid == getpid();
}
