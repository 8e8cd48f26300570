// SPDX-License-Identifier: ISC
// The preload library of brivet-run -c, in a fixture command started with
// the environment that -c gives it, and the checks brivet-run makes first.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "counter.h"
#include "harness.h"
#include "preload.h"

namespace {

// A machine that the library, built for this one, is not for.
#if defined(__x86_64__) || defined(__i386__)
constexpr uint16_t other_machine = EM_AARCH64;
#else
constexpr uint16_t other_machine = EM_X86_64;
#endif

// What the prepare functions, which take no arguments, give the command.
int chosen_signal = 0;
char counter_path[64] = "";

void prepare_preload()
{
	if (preload_environment(PRELOAD_PATH, getpid(), chosen_signal, counter_path) != 0)
		_exit(126);
}

void prepare_ignored()
{
	(void)signal(chosen_signal, SIG_IGN);
	prepare_preload();
}

// A counter as brivet-run's child makes it, held by this process.
struct counter_guard {
	preload_counter *counter = nullptr;
	int fd = -1;
	counter_guard()
	{
		fd = preload_counter_create(&counter);
		if (fd >= 0)
			(void)snprintf(counter_path, sizeof counter_path, "/proc/%d/fd/%d",
				       static_cast<int>(getpid()), fd);
	}
	counter_guard(const counter_guard &) = delete;
	counter_guard &operator=(const counter_guard &) = delete;
	~counter_guard()
	{
		counter_path[0] = '\0';
		if (counter != nullptr)
			munmap(counter, sizeof *counter);
		if (fd >= 0)
			close(fd);
	}
	uint32_t loaded() const
	{
		return __atomic_load_n(&counter->loaded, __ATOMIC_RELAXED);
	}
	uint64_t handled() const
	{
		return __atomic_load_n(&counter->handled, __ATOMIC_RELAXED);
	}
};

struct fd_guard {
	int fd = -1;
	fd_guard() = default;
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard()
	{
		if (fd >= 0)
			close(fd);
	}
	void close_now()
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
};

// Opens the FIFO's write end once the fixture has opened its read end:
// false after 5 s.
bool open_writer(const std::string &path, fd_guard *writer)
{
	const int64_t deadline = now_usecs() + 5000000;
	while (now_usecs() < deadline) {
		const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0) {
			fcntl(fd, F_SETFL, 0);
			writer->fd = fd;
			return true;
		}
		if (errno != ENXIO)
			return false;
		usleep(1000);
	}
	return false;
}

// Waits up to 5 s for the counter to reach n.
bool handled_reaches(const counter_guard &c, uint64_t n)
{
	const int64_t deadline = now_usecs() + 5000000;
	while (c.handled() < n && now_usecs() < deadline)
		usleep(1000);
	return c.handled() >= n;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	while (at < text.size()) {
		size_t stop = text.find('\n', at);
		if (stop == std::string::npos)
			stop = text.size();
		lines.push_back(text.substr(at, stop - at));
		at = stop + 1;
	}
	return lines;
}

// The fixture's output once it has ended with status 0.
testing::AssertionResult finished(proc &p, std::string *out)
{
	*out = read_fd(p.out, 5000);
	const std::string err = read_fd(p.err, 1000);
	if (!wait_exit(p, 5000))
		return testing::AssertionFailure() << "still running after 5 s; output: " << *out;
	if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0)
		return testing::AssertionFailure()
		       << describe_status(p.status) << "; output: " << *out << "; error: " << err;
	return testing::AssertionSuccess();
}

std::vector<std::string> without_ours(const std::vector<std::string> &lines)
{
	std::vector<std::string> kept;
	for (const std::string &line : lines)
		if (line.rfind("env LD_PRELOAD=", 0) != 0 &&
		    line.rfind("env BRIVET_PRELOAD=", 0) != 0)
			kept.push_back(line);
	return kept;
}

class preload : public process {};

TEST_F(preload, HandlerIsInPlaceAtMainUnlessIgnored)
{
	struct row {
		int signal;
		void (*prepare)();
		const char *want;
	};
	const row rows[] = {
	    {SIGURG, prepare_preload, "disposition handler"},
	    {SIGUSR1, prepare_preload, "disposition handler"},
	    {SIGRTMIN + 2, prepare_preload, "disposition handler"},
	    {SIGUSR1, prepare_ignored, "disposition ignore"},
	    {SIGUSR1, nullptr, "disposition default"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "signal " << r.signal << ", " << r.want);
		counter_guard c;
		ASSERT_GE(c.fd, 0);
		chosen_signal = r.signal;
		proc p = start_program(PRELOAD_FIXTURE_PATH,
				       {"preload_fixture", "state=" + std::to_string(r.signal)},
				       {.prepare = r.prepare});
		std::string out;
		ASSERT_TRUE(finished(p, &out));
		EXPECT_EQ(out, std::string(r.want) + "\n");
		// Loaded whatever the disposition; not at all without the preload.
		EXPECT_EQ(c.loaded(), r.prepare != nullptr ? 1U : 0U);
		EXPECT_EQ(c.handled(), 0U);
	}
}

// The library leaves errno as it found it, whether or not it could open
// the counter: a program may read errno before any call of its own.
TEST_F(preload, ErrnoAtMainIsAsWithoutIt)
{
	chosen_signal = SIGURG;
	const auto errno_at_main = [](void (*prepare)()) {
		proc p = start_program(PRELOAD_FIXTURE_PATH, {"preload_fixture", "errno"},
				       {.prepare = prepare});
		std::string out;
		EXPECT_TRUE(finished(p, &out));
		return out;
	};
	const std::string without = errno_at_main(nullptr);
	ASSERT_EQ(without.rfind("errno ", 0), 0U) << without;
	{
		counter_guard c;
		ASSERT_GE(c.fd, 0);
		EXPECT_EQ(errno_at_main(prepare_preload), without) << "with the counter";
		EXPECT_EQ(c.loaded(), 1U);
	}
	(void)snprintf(counter_path, sizeof counter_path, "/nonexistent/counter");
	EXPECT_EQ(errno_at_main(prepare_preload), without) << "without a counter to open";
	counter_path[0] = '\0';
}

// No handler of its own, a slow writer, and signals between the writes:
// with the library the reads are cut short, and still every byte arrives.
TEST_F(preload, SlowPipeReadSeesEintrAndLosesNothing)
{
	for (const bool with : {true, false}) {
		SCOPED_TRACE(with ? "with the library" : "without it");
		temp_dir dir;
		ASSERT_FALSE(dir.path.empty());
		const std::string fifo = dir.path + "/fifo";
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		counter_guard c;
		ASSERT_GE(c.fd, 0);
		chosen_signal = SIGURG;
		proc p = start_program(PRELOAD_FIXTURE_PATH, {"preload_fixture", "read=" + fifo},
				       {.prepare = with ? prepare_preload : nullptr});
		fd_guard writer;
		ASSERT_TRUE(open_writer(fifo, &writer));
		unsigned long sum = 0;
		long bytes = 0;
		for (int chunk = 0; chunk < 40; chunk++) {
			unsigned char data[64];
			for (size_t i = 0; i < sizeof data; i++) {
				data[i] =
				    static_cast<unsigned char>(chunk * 7 + static_cast<int>(i));
				sum = sum * 31 + data[i];
			}
			ASSERT_EQ(write(writer.fd, data, sizeof data),
				  static_cast<ssize_t>(sizeof data));
			bytes += static_cast<long>(sizeof data);
			for (int k = 0; k < 3; k++) {
				usleep(1000);
				kill(p.pid, SIGURG);
			}
		}
		writer.close_now();
		std::string out;
		ASSERT_TRUE(finished(p, &out));
		// "read BYTES eintr N sum S": every byte, in order, whatever N.
		const std::string head = "read " + std::to_string(bytes) + " eintr ";
		const std::string tail = " sum " + std::to_string(sum) + "\n";
		ASSERT_EQ(out.rfind(head, 0), 0U) << out;
		ASSERT_GE(out.size(), head.size() + tail.size()) << out;
		ASSERT_EQ(out.substr(out.size() - tail.size()), tail) << out;
		const long interrupted = std::stol(out.substr(head.size()));
		if (with) {
			EXPECT_GT(interrupted, 0);
			EXPECT_GT(c.handled(), 0U);
			EXPECT_LE(c.handled(), 120U);
		} else {
			EXPECT_EQ(interrupted, 0);
		}
	}
}

// A real-time signal is queued, not merged, so every one sent is taken:
// the program's own handler gets each, and the library's count, which it
// chains to, agrees with it.
TEST_F(preload, OwnLaterHandlerReplacesItAndCountsAgree)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string fifo = dir.path + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	counter_guard c;
	ASSERT_GE(c.fd, 0);
	chosen_signal = SIGRTMIN + 2;
	const std::string sig = std::to_string(chosen_signal);
	proc p = start_program(
	    PRELOAD_FIXTURE_PATH,
	    {"preload_fixture", "own=" + sig, "state=" + sig, "read=" + fifo, "own-count"},
	    {.prepare = prepare_preload});
	fd_guard writer;
	ASSERT_TRUE(open_writer(fifo, &writer));
	for (int k = 0; k < 25; k++)
		ASSERT_EQ(kill(p.pid, chosen_signal), 0);
	writer.close_now();
	std::string out;
	ASSERT_TRUE(finished(p, &out));
	const std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(lines.size(), 3U) << out;
	EXPECT_EQ(lines[0], "disposition handler");
	EXPECT_EQ(lines[2], "own 25");
	EXPECT_EQ(c.handled(), 25U);
}

// Each image the command execs in its own process installs the handler
// again and adds to the same counter; a real-time signal, whose default
// ends the process, shows any gap.
TEST_F(preload, ExecKeepsHandlerAndCounter)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string first = dir.path + "/first";
	const std::string second = dir.path + "/second";
	ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(second.c_str(), 0600), 0);
	proc plain = start_program(PRELOAD_FIXTURE_PATH, {"preload_fixture", "fds"});
	std::string plain_fds;
	ASSERT_TRUE(finished(plain, &plain_fds));
	counter_guard c;
	ASSERT_GE(c.fd, 0);
	chosen_signal = SIGRTMIN + 2;
	const std::string sig = std::to_string(chosen_signal);
	proc p = start_program(PRELOAD_FIXTURE_PATH,
			       {"preload_fixture", "read=" + first, "exec", "state=" + sig, "fds",
				"read=" + second, "exec", "read=" + first},
			       {.prepare = prepare_preload});
	const int sends[] = {5, 7, 3};
	uint64_t total = 0;
	for (int round = 0; round < 3; round++) {
		fd_guard writer;
		ASSERT_TRUE(open_writer(round == 1 ? second : first, &writer)) << "round " << round;
		for (int k = 0; k < sends[round]; k++)
			ASSERT_EQ(kill(p.pid, chosen_signal), 0);
		total += static_cast<uint64_t>(sends[round]);
		ASSERT_TRUE(handled_reaches(c, total)) << "round " << round << ": " << c.handled();
		writer.close_now();
	}
	std::string out;
	ASSERT_TRUE(finished(p, &out));
	const std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(lines.size(), 5U) << out;
	EXPECT_EQ(lines[1], "disposition handler");
	// The counter's descriptor was closed once mapped.
	EXPECT_EQ(lines[2] + "\n", plain_fds);
	EXPECT_EQ(c.handled(), total);
}

// brivet-run -c builds the command's environment after it forks (the
// signalling child, or the command beside it with -s) in an array made
// before: the user's LD_PRELOAD stays behind the library, a stale
// BRIVET_PRELOAD is replaced, not doubled, and nothing else changes.
TEST_F(preload, RunnerGivesTheCommandTheEnvironmentAsTheUserGaveIt)
{
	for (const char *stay : {"", "-s"}) {
		for (const char *user : {static_cast<const char *>(ERRNO_PRELOAD_PATH),
					 static_cast<const char *>(nullptr)}) {
			SCOPED_TRACE(std::string(stay) +
				     (user != nullptr ? " user's LD_PRELOAD" : ""));
			env_guard user_preload("LD_PRELOAD", user);
			env_guard stale("BRIVET_PRELOAD", "stale");
			proc plain =
			    start_program(PRELOAD_FIXTURE_PATH, {"preload_fixture", "env"});
			std::string plain_out;
			ASSERT_TRUE(finished(plain, &plain_out));
			std::vector<std::string> argv{RUNNER_PATH, "-c"};
			if (*stay != '\0')
				argv.emplace_back(stay);
			argv.insert(argv.end(), {"1000", "USR1", PRELOAD_FIXTURE_PATH, "env"});
			proc p = start_program(RUNNER_PATH, argv);
			const std::string out = read_fd(p.out, 5000);
			const std::string err = read_fd(p.err, 1000);
			ASSERT_TRUE(wait_exit(p, 5000)) << out;
			EXPECT_TRUE(WIFEXITED(p.status)) << describe_status(p.status) << err;
			const std::vector<std::string> lines = lines_of(out);
			EXPECT_EQ(without_ours(lines), without_ours(lines_of(plain_out))) << err;
			const std::string want_preload =
			    std::string("env LD_PRELOAD=") + PRELOAD_PATH +
			    (user != nullptr ? std::string(":") + user : "");
			EXPECT_EQ(std::count(lines.begin(), lines.end(), want_preload), 1) << out;
			const auto ours =
			    std::count_if(lines.begin(), lines.end(), [](const auto &l) {
				    return l.rfind("env BRIVET_PRELOAD=", 0) == 0;
			    });
			EXPECT_EQ(ours, 1) << out;
			EXPECT_EQ(out.find("BRIVET_PRELOAD=stale"), std::string::npos) << out;
		}
	}
}

// Apart from the two variables, the command's environment and descriptors
// are as the user gave them, their own LD_PRELOAD kept behind the library;
// a child the command starts, by fork, fork and exec, or posix_spawn, has
// the default disposition and exactly the user's environment.
TEST_F(preload, EnvironmentAndChildrenAsTheUserGaveThem)
{
	for (const char *user :
	     {static_cast<const char *>(ERRNO_PRELOAD_PATH), static_cast<const char *>(nullptr)}) {
		SCOPED_TRACE(user != nullptr ? "with a user's LD_PRELOAD" : "with none");
		env_guard user_preload("LD_PRELOAD", user);
		env_guard stray("BRIVET_PRELOAD", nullptr);
		chosen_signal = SIGUSR1;
		const std::string sig = std::to_string(chosen_signal);

		proc plain = start_program(PRELOAD_FIXTURE_PATH, {"preload_fixture", "env", "fds"});
		std::string plain_out;
		ASSERT_TRUE(finished(plain, &plain_out));
		const std::vector<std::string> plain_lines = lines_of(plain_out);

		counter_guard c;
		ASSERT_GE(c.fd, 0);
		proc p = start_program(PRELOAD_FIXTURE_PATH, {"preload_fixture", "env", "fds"},
				       {.prepare = prepare_preload});
		std::string out;
		ASSERT_TRUE(finished(p, &out));
		const std::vector<std::string> lines = lines_of(out);
		EXPECT_EQ(without_ours(lines), without_ours(plain_lines));
		const std::string want_preload = std::string("env LD_PRELOAD=") + PRELOAD_PATH +
						 (user != nullptr ? std::string(":") + user : "");
		EXPECT_NE(std::find(lines.begin(), lines.end(), want_preload), lines.end()) << out;
		EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
					[](const std::string &l) {
						return l.rfind("env BRIVET_PRELOAD=", 0) == 0;
					}),
			  1)
		    << out;

		for (const std::vector<std::string> &start :
		     {std::vector<std::string>{"fork"}, std::vector<std::string>{"fork", "exec"},
		      std::vector<std::string>{"spawn"}}) {
			SCOPED_TRACE(testing::Message() << "child by " << start.back());
			std::vector<std::string> argv{"preload_fixture"};
			argv.insert(argv.end(), start.begin(), start.end());
			argv.insert(argv.end(), {"state=" + sig, "env"});
			proc child =
			    start_program(PRELOAD_FIXTURE_PATH, argv, {.prepare = prepare_preload});
			std::string child_out;
			ASSERT_TRUE(finished(child, &child_out));
			std::vector<std::string> want{"disposition default"};
			for (const std::string &line : plain_lines)
				if (line.rfind("env ", 0) == 0)
					want.push_back(line);
			EXPECT_EQ(lines_of(child_out), want);
		}
	}
}

// An ELF header of the given class and machine, with no program headers.
std::string write_elf(const std::string &path, unsigned char elf_class, uint16_t machine)
{
	unsigned char header[64] = {ELFMAG0,   ELFMAG1,     ELFMAG2,   ELFMAG3,
				    elf_class, ELFDATA2LSB, EV_CURRENT};
	header[16] = ET_EXEC;
	memcpy(header + 18, &machine, sizeof machine);
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(header), sizeof header);
	chmod(path.c_str(), 0755);
	return path;
}

std::string write_script(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
	chmod(path.c_str(), 0755);
	return path;
}

std::string copy_with_mode(const std::string &from, const std::string &to, mode_t mode)
{
	std::filesystem::copy_file(from, to);
	chmod(to.c_str(), mode);
	return to;
}

TEST(preload_refusal, RefusesWhatTheLoaderWillNotPreload)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string &d = dir.path;
	const std::string fixture = PRELOAD_FIXTURE_PATH;
	struct row {
		std::string command;
		std::string why; // empty: accepted
	};
	std::vector<row> rows = {
	    {fixture, ""},
	    {"sh", ""},                // on PATH
	    {d + "/missing", ""},      // the exec reports it
	    {"no-such-command-0", ""}, // likewise
	    {write_script(d + "/shell", "#!/bin/sh\nexit 0\n"), ""},
	    {write_script(d + "/plain", "exit 0\n"), ""}, // /bin/sh runs it
	    {write_script(d + "/loop", "#!" + d + "/loop\n"), ""},
	    {copy_with_mode(fixture, d + "/setuid", 04755), "is set-user-ID"},
	    {copy_with_mode(fixture, d + "/setgid", 02755), "is set-group-ID"},
	    {copy_with_mode(fixture, d + "/setgid-noexec", 02745), ""},
	    {write_elf(d + "/elf32", ELFCLASS32, EM_386), "is a 32-bit program"},
	    {write_elf(d + "/foreign", ELFCLASS64, other_machine), "is for another machine"},
	};
	if (sizeof STATIC_FIXTURE_PATH > 1) {
		rows.push_back({STATIC_FIXTURE_PATH, "is statically linked"});
		rows.push_back(
		    {write_script(d + "/static-script",
				  std::string("#!") + STATIC_FIXTURE_PATH + " -x\n"),
		     std::string("runs ") + STATIC_FIXTURE_PATH + ", which is statically linked"});
	}
	for (const row &r : rows) {
		SCOPED_TRACE(r.command);
		char why[256] = "";
		const int result =
		    preload_refusal(r.command.c_str(), PRELOAD_PATH, why, sizeof why);
		if (r.why.empty()) {
			EXPECT_EQ(result, 0) << why;
		} else {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(why, r.why);
		}
	}
	if (sizeof STATIC_FIXTURE_PATH == 1)
		GTEST_SKIP() << "no static C library: the static cases were not run";
}

TEST(preload_refusal, RefusesFileCapabilities)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string copy = copy_with_mode(PRELOAD_FIXTURE_PATH, dir.path + "/caps", 0755);
	// Version 2 capability data: effective, permitted CAP_NET_RAW (13).
	const uint32_t caps[5] = {0x02000001U, 1U << 13, 0, 0, 0};
	if (setxattr(copy.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
		GTEST_SKIP() << "cannot set file capabilities here: " << strerror(errno);
	char why[256] = "";
	EXPECT_EQ(preload_refusal(copy.c_str(), PRELOAD_PATH, why, sizeof why), -1);
	EXPECT_STREQ(why, "has file capabilities");
}

std::string probe(const std::string &path)
{
	proc p = start_program(path, {"preload_probe"});
	std::string out = read_fd(p.out, 5000);
	if (!wait_exit(p, 5000))
		return "still running";
	return out;
}

// As built, and in an installed layout, from where the executable is.
TEST_F(preload, FindsTheLibraryAsBuiltAndInstalled)
{
	EXPECT_EQ(probe(PRELOAD_PROBE_PATH),
		  "found " + std::filesystem::path(PRELOAD_PROBE_PATH).parent_path().string() +
		      "/" + PRELOAD_BUILT + "/" +
		      std::filesystem::path(PRELOAD_PATH).filename().string() + "\n");

	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::filesystem::path bin = std::filesystem::path(dir.path) / "usr/bin";
	const std::filesystem::path lib = (bin / PRELOAD_INSTALLED).lexically_normal();
	std::filesystem::create_directories(bin);
	std::filesystem::create_directories(lib);
	copy_with_mode(PRELOAD_PROBE_PATH, bin / "preload_probe", 0755);
	EXPECT_EQ(probe(bin / "preload_probe"), "none\n");
	copy_with_mode(PRELOAD_PATH, lib / std::filesystem::path(PRELOAD_PATH).filename(), 0644);
	const std::string found = probe(bin / "preload_probe");
	ASSERT_EQ(found.rfind("found ", 0), 0U) << found;
	EXPECT_TRUE(
	    std::filesystem::equivalent(found.substr(6, found.size() - 7),
					lib / std::filesystem::path(PRELOAD_PATH).filename()))
	    << found;
}

} // namespace
