// SPDX-License-Identifier: ISC
// Tests EINTR handling with brivet: blocking reads and writes through pipes,
// interrupted by SIGUSR1 every few hundred microseconds.
//
// The program starts brivet, which signals it (its parent) for as long as
// the test runs. An echo thread sends back whatever the main thread writes;
// it blocks SIGUSR1, so every signal lands on the main thread. The main
// thread writes a round of data, reads it back and compares it. Its reads
// and writes retry after EINTR and carry on after short counts, which is
// the handling under test. It ends brivet when done, then exits 0 only if
// some calls were interrupted and every byte came back intact.
//
// Build: g++ -std=c++20 -pthread eintr_pipe.cpp -o eintr_pipe
// Run:   ./eintr_pipe [seconds]     (BRIVET names the program, else brivet
//                                    is looked up on PATH)
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef BRIVET_DEFAULT
#define BRIVET_DEFAULT "brivet"
#endif

namespace {

constexpr size_t round_bytes = size_t{256} * 1024;
constexpr char interval_usecs[] = "200";

volatile sig_atomic_t handled = 0;

void on_signal(int /*signal*/)
{
	handled = handled + 1;
}

struct counts {
	long read_eintr = 0;
	long write_eintr = 0;
	long short_writes = 0;
};

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "eintr_pipe: %s: %s\n", what, strerror(errno));
	exit(2);
}

// The handling under test: a write may fail with EINTR before it moves a
// byte, or stop early once a signal arrives mid-way; both are resumed.
void write_all(int fd, const unsigned char *data, size_t size, counts *seen)
{
	while (size > 0) {
		const ssize_t n = write(fd, data, size);
		if (n < 0) {
			if (errno == EINTR) {
				seen->write_eintr++;
				continue;
			}
			die("write");
		}
		if (static_cast<size_t>(n) < size)
			seen->short_writes++;
		data += n;
		size -= static_cast<size_t>(n);
	}
}

// Returns the bytes read, fewer than size only at end of file.
size_t read_all(int fd, unsigned char *data, size_t size, counts *seen)
{
	size_t done = 0;
	while (done < size) {
		const ssize_t n = read(fd, data + done, size - done);
		if (n < 0) {
			if (errno == EINTR) {
				seen->read_eintr++;
				continue;
			}
			die("read");
		}
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}

void echo(int in, int out)
{
	std::vector<unsigned char> buffer(round_bytes);
	counts unused;
	for (;;) {
		const size_t n = read_all(in, buffer.data(), buffer.size(), &unused);
		if (n == 0)
			return;
		write_all(out, buffer.data(), n, &unused);
	}
}

// Different bytes in every round, so a lost or repeated chunk shows.
void fill(std::vector<unsigned char> *data, unsigned round)
{
	uint32_t x = 2463534242U ^ round;
	for (auto &byte : *data) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		byte = static_cast<unsigned char>(x);
	}
}

pid_t start_brivet(const char *program, int signal)
{
	char number[16];
	snprintf(number, sizeof number, "%d", signal);
	char *argv[] = {const_cast<char *>(program), const_cast<char *>(interval_usecs), number,
			nullptr};

	// brivet keeps the dispositions it inherits: make sure SIGTERM, which
	// ends it below, is not ignored, and that it starts with no mask.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t set;
	sigemptyset(&set);
	posix_spawnattr_setsigmask(&attr, &set);
	sigaddset(&set, SIGTERM);
	posix_spawnattr_setsigdefault(&attr, &set);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	pid_t pid = 0;
	const int error = posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
	posix_spawnattr_destroy(&attr);
	if (error != 0) {
		errno = error;
		die(program);
	}
	return pid;
}

void stop_brivet(pid_t pid)
{
	kill(pid, SIGTERM);
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

} // namespace

int main(int argc, char **argv)
{
	const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
	const char *brivet = getenv("BRIVET");
	if (brivet == nullptr || *brivet == '\0')
		brivet = BRIVET_DEFAULT;

	// No SA_RESTART: a blocked read or write that the signal interrupts
	// fails with EINTR instead of being restarted by the kernel.
	struct sigaction action {};
	action.sa_handler = on_signal;
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0;
	sigaction(SIGUSR1, &action, nullptr);

	int to_echo[2];
	int from_echo[2];
	// Close-on-exec, or brivet would hold the pipes open.
	if (pipe2(to_echo, O_CLOEXEC) != 0 || pipe2(from_echo, O_CLOEXEC) != 0)
		die("pipe2");

	// The thread inherits the blocked signal; the main thread then takes
	// it back, so a process-directed signal can only land there.
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
	std::thread echo_thread(echo, to_echo[0], from_echo[1]);
	pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

	const pid_t pid = start_brivet(brivet, SIGUSR1);

	counts seen;
	std::vector<unsigned char> sent(round_bytes);
	std::vector<unsigned char> received(round_bytes);
	unsigned rounds = 0;
	unsigned bad_rounds = 0;
	const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (std::chrono::steady_clock::now() < end) {
		fill(&sent, rounds);
		write_all(to_echo[1], sent.data(), sent.size(), &seen);
		const size_t n = read_all(from_echo[0], received.data(), received.size(), &seen);
		if (n != sent.size() || memcmp(sent.data(), received.data(), n) != 0)
			bad_rounds++;
		rounds++;
	}

	stop_brivet(pid);
	close(to_echo[1]);
	echo_thread.join();

	const long interrupted = seen.read_eintr + seen.write_eintr + seen.short_writes;
	printf("eintr_pipe: %u rounds of %zu bytes each way, %u of them damaged\n", rounds,
	       round_bytes, bad_rounds);
	printf("eintr_pipe: SIGUSR1 handled %ld times; EINTR from read %ld times, from write "
	       "%ld times; writes cut short %ld times\n",
	       static_cast<long>(handled), seen.read_eintr, seen.write_eintr, seen.short_writes);
	if (bad_rounds > 0 || rounds == 0) {
		printf("eintr_pipe: FAIL: data did not come back intact\n");
		return 1;
	}
	if (interrupted == 0) {
		printf("eintr_pipe: FAIL: no call was interrupted, so nothing was tested\n");
		return 1;
	}
	printf("eintr_pipe: PASS: %ld interrupted calls, every byte intact\n", interrupted);
	return 0;
}
