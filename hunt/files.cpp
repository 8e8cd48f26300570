// SPDX-License-Identifier: ISC
// The hunt's files: --stdin from a FIFO, read once for every run, and the
// removal of a run's directory, which never leaves the directory's own
// mount.
#include "hunt.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t read_chunk = 65536;

std::string temp_root()
{
	const char *tmp = getenv("TMPDIR");
	return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A file no one else sees, for reading and writing; -1 with errno. Where
// the filesystem has no O_TMPFILE, one made and unlinked at once.
int unlinked_file(const std::string &dir)
{
	const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
		return fd;
	std::string path = dir + "/brivet-hunt-stdin.XXXXXX";
	const int made = mkostemp(path.data(), O_CLOEXEC);
	if (made >= 0)
		unlink(path.c_str());
	return made;
}

// Where a file is: its mount, by statx's mount id (a bind mount of the
// same filesystem has the same device, but not the same mount), and its
// device, for a kernel without mount ids.
struct place {
	uint64_t mount = 0;
	dev_t dev = 0;
	ino_t ino = 0;
	mode_t mode = 0;
};

bool place_of(int fd, const char *name, int flags, struct place *p)
{
	struct statx sx {};
	if (statx(fd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID,
		  &sx) != 0)
		return false;
	p->mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
	p->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
	p->ino = static_cast<ino_t>(sx.stx_ino);
	p->mode = sx.stx_mode;
	return true;
}

bool same_mount(const struct place &a, const struct place &b)
{
	return a.mount == b.mount && a.dev == b.dev;
}

// A directory under removal: its path, for naming what it leaves, its
// identity, and the subdirectories still to be entered.
struct level {
	std::string path;
	struct place where;
	std::vector<std::string> subdirectories;
	std::string entered; // the subdirectory being emptied below it
};

// Removes every entry of fd's directory that is on root's mount but the
// subdirectories, which it lists in *l; names in *mounts what is mounted
// there, and leaves it.
void clear_level(int fd, const struct place &root, struct level *l,
		 std::vector<std::string> *mounts)
{
	// fdopendir takes the descriptor it is given; the copy shares the
	// offset, which rewinddir puts back.
	const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
	if (dir == nullptr) {
		if (copy >= 0)
			close(copy);
		return;
	}
	rewinddir(dir);
	std::vector<std::string> names;
	// cppcheck-suppress readdirCalled ; one thread; readdir_r is deprecated
	while (const struct dirent *e = readdir(dir)) {
		const std::string name = e->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(dir);
	for (const std::string &name : names) {
		struct place p;
		if (!place_of(fd, name.c_str(), 0, &p))
			continue;
		if (!same_mount(p, root))
			mounts->push_back(l->path + "/" + name);
		else if (S_ISDIR(p.mode))
			l->subdirectories.push_back(name);
		else
			(void)unlinkat(fd, name.c_str(), 0);
	}
}

// The FIFO from, opened without blocking, whole into the file into. It
// polls: no event before a writer has come, and the stop signals are
// taken meanwhile, as in every wait. 0; 1 when a stop signal came; -1 once
// the failure is said.
int copy_fifo(int from, int into, const std::string &path, const std::string &dir)
{
	sigset_t open_mask;
	sigprocmask(SIG_BLOCK, nullptr, &open_mask);
	for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		sigdelset(&open_mask, signal);
	char buffer[read_chunk];
	for (;;) {
		struct pollfd p = {from, POLLIN, 0};
		const int ready = ppoll(&p, 1, nullptr, &open_mask);
		if (hunt_stop_signal() != 0)
			return 1;
		if (ready < 0 && errno == EINTR)
			continue;
		const ssize_t n = ready < 0 ? -1 : read(from, buffer, sizeof buffer);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n == 0)
			return 0;
		if (n < 0 || write_all(into, std::string(buffer, static_cast<size_t>(n))) != 0) {
			hunt_failure(n < 0 ? path.c_str() : dir.c_str(), errno);
			return -1;
		}
	}
}

} // namespace

int stdin_capture(struct hunt_state *h)
{
	struct stat st {};
	if (h->stdin_fd < 0)
		return 0;
	if (fstat(h->stdin_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
		close(h->stdin_fd);
		h->stdin_fd = -1;
		return 0;
	}
	const int from = h->stdin_fd;
	h->stdin_fd = -1;
	const std::string dir = temp_root();
	const int into = unlinked_file(dir);
	if (into < 0) {
		hunt_failure(dir.c_str(), errno);
		close(from);
		return -1;
	}
	const int result = copy_fifo(from, into, h->o.stdin_path, dir);
	close(from);
	if (result != 0) {
		close(into);
		return result;
	}
	h->stdin_fd = into;
	return 0;
}

void remove_run_directory(int dir_fd, const std::string &path, std::vector<std::string> *mounts)
{
	struct place root;
	if (dir_fd < 0 || !place_of(dir_fd, "", AT_EMPTY_PATH, &root))
		return;
	// One directory open at a time, however deep the tree: each is left
	// through "..", checked to be the directory it was entered from.
	int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
	std::vector<struct level> levels(1);
	levels.front().path = path;
	levels.front().where = root;
	if (fd >= 0)
		clear_level(fd, root, &levels.front(), mounts);
	while (fd >= 0 && !levels.empty()) {
		struct level &l = levels.back();
		if (!l.subdirectories.empty()) {
			const std::string name = l.subdirectories.back();
			l.subdirectories.pop_back();
			const int sub = openat(fd, name.c_str(),
					       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			struct place p;
			if (sub < 0)
				continue;
			// Looked at again through the descriptor: a mount made
			// since the first look is not entered either.
			if (!place_of(sub, "", AT_EMPTY_PATH, &p) || !same_mount(p, root)) {
				mounts->push_back(l.path + "/" + name);
				close(sub);
				continue;
			}
			l.entered = name;
			close(fd);
			fd = sub;
			struct level below;
			below.path = l.path + "/" + name;
			below.where = p;
			clear_level(fd, root, &below, mounts);
			levels.push_back(std::move(below));
			continue;
		}
		levels.pop_back();
		if (levels.empty())
			break;
		const int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		close(fd);
		fd = up;
		struct place p;
		if (fd < 0 || !place_of(fd, "", AT_EMPTY_PATH, &p) ||
		    p.ino != levels.back().where.ino || !same_mount(p, root)) {
			// Moved meanwhile: what is left stays.
			break;
		}
		(void)unlinkat(fd, levels.back().entered.c_str(), AT_REMOVEDIR);
	}
	if (fd >= 0)
		close(fd);
	// The directory itself, only while its path still names it. Something
	// mounted on it hides it: that is left, and named.
	struct place named;
	if (!place_of(AT_FDCWD, path.c_str(), 0, &named))
		return;
	if (named.ino == root.ino && same_mount(named, root))
		(void)rmdir(path.c_str());
	else if (!same_mount(named, root) && S_ISDIR(named.mode))
		mounts->push_back(path);
}
