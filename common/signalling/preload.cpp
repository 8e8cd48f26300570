// SPDX-License-Identifier: ISC
// brivet-run -c: finding the preload library, refusing a command it cannot
// reach, the command's environment, and the counter the library adds to.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "counter.h"
#include "preload.h"
#include "system.h"
#include "text.h"

namespace {

// The kernel follows #! four deep; past that the exec reports ELOOP.
constexpr int script_depth = 4;
// The kernel reads no more of a #! line than this.
constexpr size_t script_head = 256;
// Room for the library's path and the user's own LD_PRELOAD behind it.
constexpr size_t variable_max = 16384;

// The command's environment, prepared before a fork (preload_prepare):
// this process's own entries, with two slots more for the variables below,
// which preload_environment fills after the fork without the heap.
char **prepared = nullptr;
char preload_variable[sizeof "LD_PRELOAD=" + variable_max];
char own_variable[sizeof "BRIVET_PRELOAD=" + variable_max];

// The slot of the prepared environment for the variable named by prefix
// ("NAME="): its own entry, else the first free one.
char **slot_for(const char *prefix)
{
	const size_t n = strlen(prefix);
	size_t i = 0;
	for (; prepared[i] != nullptr; i++)
		if (strncmp(prepared[i], prefix, n) == 0)
			return &prepared[i];
	return &prepared[i];
}

// The value of the variable in the prepared environment.
const char *prepared_variable(const char *prefix)
{
	const char *entry = *slot_for(prefix);
	return entry != nullptr ? entry + strlen(prefix) : nullptr;
}

// Where the library is from the directory of this program's executable:
// as installed, then as built (when the installed path would leave the
// build directory).
int try_candidate(const char *dir, const char *relative, char *path, size_t size)
{
	const int n = snprintf(path, size, "%s/%s/%s", dir, relative, BRIVET_PRELOAD_LIBRARY);
	if (n < 0 || static_cast<size_t>(n) >= size || access(path, R_OK) != 0)
		return -1;
	return 0;
}

// What an ELF header says that matters here.
struct elf_kind {
	unsigned char elf_class;
	unsigned char data;
	uint16_t machine;
};

bool read_kind(int fd, elf_kind *kind)
{
	Elf64_Ehdr header{}; // its first fields are laid out as in Elf32_Ehdr
	if (pread(fd, &header, sizeof header, 0) < static_cast<ssize_t>(EI_NIDENT + 4) ||
	    memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
		return false;
	*kind = {header.e_ident[EI_CLASS], header.e_ident[EI_DATA], header.e_machine};
	return true;
}

template <typename Ehdr, typename Phdr> bool has_interpreter(int fd)
{
	Ehdr header{};
	if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
	    header.e_phentsize != sizeof(Phdr))
		return true; // not ours to judge: the exec will say
	for (unsigned i = 0; i < header.e_phnum; i++) {
		Phdr ph{};
		const auto at = static_cast<off_t>(header.e_phoff + i * sizeof(Phdr));
		if (pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph))
			return true;
		if (ph.p_type == PT_INTERP)
			return true;
	}
	return false;
}

int refuse(char *why, size_t size, const char *reason, const char *interpreter)
{
	if (interpreter == nullptr)
		(void)snprintf(why, size, "%s", reason);
	else
		(void)snprintf(why, size, "runs %s, which %s", interpreter, reason);
	return -1;
}

// The interpreter that a #! line names, cut in place in head: its first
// word, taken as it stands, as the kernel takes it; nullptr for none.
char *script_interpreter(char *head)
{
	char *start = head + 2;
	while (*start == ' ' || *start == '\t')
		start++;
	char *stop = start;
	while (*stop != '\0' && *stop != ' ' && *stop != '\t' && *stop != '\n')
		stop++;
	*stop = '\0';
	return *start == '\0' ? nullptr : start;
}

// An ELF program's own checks: what makes the loader ignore LD_PRELOAD,
// or load the library and fail.
int elf_refusal(int fd, const elf_kind &kind, const char *library, const char *interpreter,
		char *why, size_t size)
{
	struct stat st {};
	const bool stat_ok = fstat(fd, &st) == 0;
	elf_kind ours{};
	bool known = false;
	const int lib = open(library, O_RDONLY | O_CLOEXEC);
	if (lib >= 0) {
		known = read_kind(lib, &ours);
		close(lib);
	}
	if (stat_ok && (st.st_mode & S_ISUID) != 0)
		return refuse(why, size, "is set-user-ID", interpreter);
	// Without the group's execute bit, set-group-ID means locking, not an ID.
	if (stat_ok && (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		return refuse(why, size, "is set-group-ID", interpreter);
	if (fgetxattr(fd, "security.capability", nullptr, 0) >= 0)
		return refuse(why, size, "has file capabilities", interpreter);
	if (known && kind.elf_class != ours.elf_class)
		return refuse(why, size,
			      kind.elf_class == ELFCLASS32   ? "is a 32-bit program"
			      : kind.elf_class == ELFCLASS64 ? "is a 64-bit program"
							     : "is for another machine",
			      interpreter);
	if (known && (kind.data != ours.data || kind.machine != ours.machine))
		return refuse(why, size, "is for another machine", interpreter);
	const bool dynamic = kind.elf_class == ELFCLASS64
				 ? has_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd)
				 : has_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
	if (!dynamic)
		return refuse(why, size, "is statically linked", interpreter);
	return 0;
}

// The checks for the file at path; a #! script is judged by its
// interpreter, and a file that is neither ELF nor #! by /bin/sh, which
// execvp runs it with.
int check_file(const char *path, const char *library, int depth, const char *interpreter, char *why,
	       size_t size)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char head[script_head];
	const ssize_t got = pread(fd, head, sizeof head - 1, 0);
	head[got > 0 ? got : 0] = '\0';
	elf_kind kind{};
	if (got >= 2 && head[0] == '#' && head[1] == '!') {
		close(fd);
		const char *next = script_interpreter(head);
		if (next == nullptr || depth >= script_depth)
			return 0;
		return check_file(next, library, depth + 1, next, why, size);
	}
	if (got < 0 || !read_kind(fd, &kind)) {
		close(fd);
		if (got < 0 || depth >= script_depth)
			return 0;
		return check_file("/bin/sh", library, depth + 1, "/bin/sh", why, size);
	}
	const int result = elf_refusal(fd, kind, library, interpreter, why, size);
	close(fd);
	return result;
}

// Where resolve keeps the file it found.
struct found {
	char *path;
	size_t size;
};

// The first executable regular file along PATH, kept in the found's room.
int executable_file(void *context, char *file)
{
	auto *f = static_cast<struct found *>(context);
	struct stat st {};
	if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || access(file, X_OK) != 0 ||
	    strlen(file) >= f->size)
		return 0;
	memcpy(f->path, file, strlen(file) + 1);
	return 1;
}

// The file execvp would run for command: as given when it holds a slash,
// else the first executable regular file of that name along PATH.
bool resolve(const char *command, char *path, size_t size)
{
	if (strchr(command, '/') != nullptr)
		return snprintf(path, size, "%s", command) < static_cast<int>(size);
	struct found f = {path, size};
	return path_each(command, executable_file, &f) != 0;
}

} // namespace

int preload_find(char *path, size_t size)
{
	if (sizeof BRIVET_PRELOAD_LIBRARY == 1)
		return -1;
	char exe[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return -1;
	exe[n] = '\0';
	char *slash = strrchr(exe, '/');
	if (slash == nullptr)
		return -1;
	*slash = '\0';
	if (try_candidate(exe, BRIVET_PRELOAD_INSTALLED, path, size) == 0 ||
	    try_candidate(exe, BRIVET_PRELOAD_BUILT, path, size) == 0)
		return 0;
	return -1;
}

int preload_refusal(const char *command, const char *library, char *why, size_t size)
{
	char path[PATH_MAX];
	if (!resolve(command, path, sizeof path))
		return 0;
	return check_file(path, library, 0, nullptr, why, size);
}

const char *preload_path_refusal(const char *library)
{
	if (strpbrk(library, ": ") == nullptr)
		return nullptr;
	return "holds a space or a colon, where LD_PRELOAD would split it; install brivet under "
	       "a path without them";
}

int preload_check(const char *program, const char *command, char *library, size_t size)
{
	char line[message_size];
	struct message_text t {};
	message_start(&t, line, sizeof line);
	message_add(&t, program);
	char why[message_size];
	char name[escaped_size];
	const char *unusable = nullptr;
	if (preload_find(library, size) != 0) {
		message_add(&t, ": -c: the preload library is not installed beside this program\n");
	} else if ((unusable = preload_path_refusal(library)) != nullptr) {
		escape_name(library, name, sizeof name);
		for (const char *piece : {": -c: the preload library's path '",
					  static_cast<const char *>(name), "' ", unusable, "\n"})
			message_add(&t, piece);
	} else if (preload_refusal(command, library, why, sizeof why) != 0) {
		escape_name(command, name, sizeof name);
		for (const char *piece :
		     {": '", static_cast<const char *>(name), "' ", static_cast<const char *>(why),
		      "; -c cannot give it a handler\n"})
			message_add(&t, piece);
	} else {
		return 0;
	}
	write_message(line, static_cast<int>(t.length));
	return -1;
}

int preload_environment(const char *library, pid_t pid, int signal, const char *counter_path)
{
	// The loader splits LD_PRELOAD at colons and spaces; BRIVET_PRELOAD
	// ends the counter's path at a colon.
	if (strpbrk(library, ": ") != nullptr || strchr(counter_path, ':') != nullptr) {
		errno = EINVAL;
		return -1;
	}
	const char *user =
	    prepared != nullptr ? prepared_variable("LD_PRELOAD=") : getenv("LD_PRELOAD");
	// Built whole with the names, where the prepared environment takes them.
	struct message_text preload {};
	message_start(&preload, preload_variable, sizeof preload_variable);
	message_add(&preload, "LD_PRELOAD=");
	message_add(&preload, library);
	if (user != nullptr && *user != '\0') {
		message_add(&preload, ":");
		message_add(&preload, user);
	}
	struct message_text own {};
	message_start(&own, own_variable, sizeof own_variable);
	message_add(&own, "BRIVET_PRELOAD=");
	message_add_number(&own, pid);
	message_add(&own, ":");
	message_add_number(&own, signal);
	message_add(&own, ":");
	message_add(&own, counter_path);
	message_add(&own, ":");
	if (user != nullptr) {
		message_add(&own, "LD_PRELOAD=");
		message_add(&own, user);
	}
	if (preload.cut || own.cut) {
		errno = E2BIG;
		return -1;
	}
	if (prepared != nullptr) {
		// BRIVET_PRELOAD first, as it holds the user's LD_PRELOAD, which
		// the slot's entry then gives way to.
		*slot_for("BRIVET_PRELOAD=") = own_variable;
		*slot_for("LD_PRELOAD=") = preload_variable;
		return 0;
	}
	if (setenv("BRIVET_PRELOAD", own_variable + sizeof "BRIVET_PRELOAD=" - 1, 1) != 0 ||
	    setenv("LD_PRELOAD", preload_variable + sizeof "LD_PRELOAD=" - 1, 1) != 0)
		return -1;
	return 0;
}

int preload_prepare()
{
	size_t n = 0;
	while (environ[n] != nullptr)
		n++;
	// The entries, two slots, and the end.
	constexpr size_t slots = 3;
	auto **entries = static_cast<char **>(calloc(n + slots, sizeof(char *)));
	if (entries == nullptr)
		return -1;
	memcpy(static_cast<void *>(entries), static_cast<void *>(environ), n * sizeof(char *));
	free(static_cast<void *>(prepared));
	prepared = entries;
	return 0;
}

char **command_environment()
{
	return prepared != nullptr ? prepared : environ;
}

int preload_counter_create(struct preload_counter **counter)
{
	*counter = nullptr;
	const int fd = memfd_create("brivet-preload", MFD_CLOEXEC);
	if (fd < 0)
		return -1;
	void *map = MAP_FAILED;
	if (ftruncate(fd, sizeof(preload_counter)) == 0)
		map = mmap(nullptr, sizeof(preload_counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
			   0);
	if (map == MAP_FAILED) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	*counter = static_cast<preload_counter *>(map);
	__atomic_store_n(&(*counter)->magic, PRELOAD_COUNTER_MAGIC, __ATOMIC_RELAXED);
	return fd;
}
