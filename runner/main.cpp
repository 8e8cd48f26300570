// SPDX-License-Identifier: ISC
// brivet-run: runs a command with brivet as its child. It forks; the child
// becomes brivet once the command catches the signal, and this process
// becomes the command, keeping its id, streams and exit status.
#include "runner.h"
#include "signaller.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// As env and timeout: the wrapper's own failure, a command found but not
// runnable, a command not found.
constexpr int status_failed = 125;
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;

constexpr char usage_text[] =
    "usage: brivet-run [-n] usecs signal command [argument ...]\n"
    "usecs -- microseconds between signals (range 10 to 1000000)\n"
    "signal -- number or name of the signal to send: 10, USR1, SIGRTMIN+3\n"
    "-n -- start brivet at once, without waiting for the command to catch it\n";

// By the number of operands given.
constexpr const char *missing_operands[] = {"usecs, signal and command are missing",
					    "signal and command are missing", "command is missing"};

struct request {
	int wait;
	uint32_t usecs;
	int signal;
	char **command;
};

// A wrong command line: the cause on one line, then the usage text.
[[noreturn]] void usage_exit(const char *argument, const char *reason)
{
	char text[message_size];
	const int n = argument == nullptr
			  ? snprintf(text, sizeof text, "brivet-run: %s\n%s", reason, usage_text)
			  : snprintf(text, sizeof text, "brivet-run: '%.*s': %s\n%s", name_max,
				     argument, reason, usage_text);
	write_message(text, n);
	exit(status_failed);
}

[[noreturn]] void fail(const char *what, int error, int status)
{
	write_failure(what, error);
	exit(status);
}

struct request read_arguments(int argc, char **argv)
{
	struct request request = {1, 0, 0, nullptr};
	int at = 1;
	// Options stop at the first operand, so the command's are never taken.
	for (; at < argc && argv[at][0] == '-' && argv[at][1] != '\0'; at++) {
		if (strcmp(argv[at], "--") == 0) {
			at++;
			break;
		}
		if (strcmp(argv[at], "-n") != 0)
			usage_exit(argv[at], "unknown option");
		request.wait = 0;
	}
	if (argc - at < 3)
		usage_exit(nullptr, missing_operands[argc - at]);

	errno = 0;
	request.usecs = convert_number(argv[at]);
	if (errno != 0 || !usecs_accepted(request.usecs))
		usage_exit(argv[at], "usecs must be 10 to 1000000");
	request.signal = signal_from_text(argv[at + 1]);
	if (request.signal == 0)
		usage_exit(argv[at + 1], "no such signal");
	// Neither can ever be caught, so waiting for a handler would never end.
	if (request.wait && (request.signal == SIGKILL || request.signal == SIGSTOP))
		usage_exit(argv[at + 1], "cannot be caught; -n sends it without waiting");
	request.command = argv + at + 2;
	return request;
}

// 0 when path names a regular file this process may execute; else -1 with
// errno set.
int executable(const char *path)
{
	struct stat st {};
	if (stat(path, &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode)) {
		errno = EACCES;
		return -1;
	}
	return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS);
}

// 0 when dir/brivet is executable; path then holds it.
int brivet_in(const char *dir, size_t dir_length, char *path)
{
	constexpr char name[] = "/brivet";
	if (dir_length == 0) {
		dir = ".";
		dir_length = 1;
	}
	if (dir_length + sizeof name > PATH_MAX)
		return -1;
	memcpy(path, dir, dir_length);
	memcpy(path + dir_length, name, sizeof name);
	return executable(path);
}

// BRIVET when set, else the brivet beside this program, else the first on
// PATH. Checked here, before the command runs, so that a missing one is
// this program's failure and not a command left without signals.
void find_brivet(char *path)
{
	const char *given = getenv("BRIVET");
	if (given != nullptr && *given != '\0') {
		const size_t length = strlen(given);
		if (length >= PATH_MAX)
			fail(given, ENAMETOOLONG, status_failed);
		memcpy(path, given, length + 1);
		if (executable(path) != 0)
			fail(given, errno, status_failed);
		return;
	}

	char self[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n > 0) {
		self[n] = '\0';
		const char *slash = strrchr(self, '/');
		if (slash != nullptr &&
		    brivet_in(self, static_cast<size_t>(slash - self), path) == 0)
			return;
	}

	const char *search = getenv("PATH");
	if (search == nullptr)
		search = "/bin:/usr/bin";
	for (const char *dir = search;; dir++) {
		const char *end = strchrnul(dir, ':');
		if (brivet_in(dir, static_cast<size_t>(end - dir), path) == 0)
			return;
		if (*end == '\0')
			break;
		dir = end;
	}

	constexpr char not_found[] = "brivet-run: 'brivet': not found beside this program, nor on "
				     "PATH, and BRIVET is not set\n";
	write_message(not_found, sizeof not_found - 1);
	exit(status_failed);
}

// The exec failed: end the child first, so that nothing outlives this.
[[noreturn]] void command_failed(pid_t child, const char *command)
{
	const int error = errno;
	kill(child, SIGKILL);
	while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
	}
	fail(command, error, error == ENOENT ? status_not_found : status_cannot_run);
}

} // namespace

int main(int argc, char **argv)
{
	const struct request request = read_arguments(argc, argv);
	char brivet[PATH_MAX];
	find_brivet(brivet);

	// The command's exec closes the write end; until then the child must
	// not take this process's signal state for the command's.
	int exec_done[2];
	if (pipe2(exec_done, O_CLOEXEC) != 0)
		fail("pipe", errno, status_failed);
	const struct signaller signaller = {getpid(),          exec_done[0],   brivet,
					    request.usecs,     request.signal, request.wait,
					    request.command[0]};
	const pid_t child = fork();
	if (child < 0)
		fail("fork", errno, status_failed);
	if (child == 0) {
		close(exec_done[1]);
		become_brivet(&signaller);
	}
	close(exec_done[0]);

	execvp(request.command[0], request.command);
	command_failed(child, request.command[0]);
}
