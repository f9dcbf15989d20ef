// The copy behind c.file copy_file. Applications install files with it, so a
// copy that fails must say so and must not leave a cut file that looks
// complete: regular destinations are written to a temporary file beside
// them and renamed into place only once every byte is on disk.
#include "modules/core/file_core.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {

const char kTag[] = "lfile_copy_file";
constexpr size_t kCopyChunk = 8192;
// Keeps "." + base + "." + suffix within one 255-byte name.
constexpr size_t kTempBaseMax = 200;
constexpr int kTempTries = 64;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Files of the kernel's own file systems look regular, but nothing can be
// created beside them: they are written in place, like devices.
bool on_kernel_fs(const char* path) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) return false;
  switch (static_cast<long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
      return true;
    default:
      return false;
  }
}

struct Destination {
  std::string path;      // where the bytes go (a symlink's target, resolved)
  bool replace = false;  // through a temporary file and rename
  bool existed = false;  // a regular file was there: keep its mode and owner
  struct stat old {};
};

// Decides how `dst` is written. -1 when it is the source itself (logged) or
// a file we may not write.
int plan_destination(const char* dst, const struct stat& source, Destination* out) {
  out->path = dst;
  struct stat link;
  if (lstat(dst, &link) != 0) {
    out->replace = true;  // a new file (or a path that fails when created)
    return 0;
  }
  if (stat(dst, &out->old) != 0) return 0;  // dangling symlink: through it, in place
  if (same_file(out->old, source)) {
    LOG_ERROR(kTag, "%s is the source file itself", dst);
    return -1;
  }
  if (!S_ISREG(out->old.st_mode) || on_kernel_fs(dst)) return 0;
  // Replacing needs only a writable directory; a file we may not write
  // stays refused, as when it was opened for writing.
  if (faccessat(AT_FDCWD, dst, W_OK, AT_EACCESS) != 0) return -1;
  if (S_ISLNK(link.st_mode)) {
    // Replace the file the link points at, not the link.
    char* resolved = realpath(dst, nullptr);
    if (resolved == nullptr) {
      LOG_ERROR(kTag, "resolve %s failed: %s", dst, strerror(errno));
      return -1;
    }
    out->path = resolved;
    free(resolved);
  }
  out->replace = true;
  out->existed = true;
  return 0;
}

// A name nobody else uses at the same moment: mixes the clock, the process
// and a counter shared by all threads.
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 20) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += kChars[mix % (sizeof kChars - 1)];
    mix /= sizeof kChars - 1;
  }
  return suffix;
}

// Creates ".<base>.XXXXXX" beside `target` with the mode a plain create
// gives (0666 less the umask); fills `name`. -1 (logged) on failure.
int open_temp_beside(const std::string& target, std::string* name) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  int error = 0;
  for (int i = 0; i < kTempTries; ++i) {
    *name = dir + "." + base.substr(0, kTempBaseMax) + "." + temp_suffix();
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    error = errno;
    if (error != EEXIST) break;
  }
  LOG_ERROR(kTag, "create a temporary file beside %s failed: %s", target.c_str(), strerror(error));
  return -1;
}

// Copies `in` from byte `offset` on to the end into `out`. -1 (logged) on
// any read or write error, a short write included.
int copy_bytes(int in, int out, int32_t offset, const char* src, const char* dst) {
  if (offset > 0 && lseek(in, offset, SEEK_SET) < 0) {
    LOG_ERROR(kTag, "seek %s failed: %s", src, strerror(errno));
    return -1;
  }
  unsigned char chunk[kCopyChunk];
  for (;;) {
    ssize_t got = read(in, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LOG_ERROR(kTag, "read %s failed: %s", src, strerror(errno));
      return -1;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = write(out, chunk + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        LOG_ERROR(kTag, "write %s failed: %s", dst, n < 0 ? strerror(errno) : "nothing written");
        return -1;
      }
      done += n;
    }
  }
}

// Devices, FIFOs and kernel files: opened (created or truncated) and written
// as they are.
bool copy_in_place(int in, const struct stat& source, const char* src, const char* dst,
                   int32_t offset) {
  UniqueFd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return false;
  struct stat opened;
  if (fstat(out.get(), &opened) != 0 || same_file(opened, source)) {
    LOG_ERROR(kTag, "%s is the source file itself", dst);
    return false;
  }
  if (copy_bytes(in, out.get(), offset, src, dst) != 0) return false;
  if (close(out.release()) != 0) {
    LOG_ERROR(kTag, "close %s failed: %s", dst, strerror(errno));
    return false;
  }
  return true;
}

// Makes the rename durable; a failure only weakens that, so it is not reported.
void sync_parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && fsync(fd.get()) != 0) {
  }
}

// Writes the temporary file, gives it the old file's owner and mode, syncs
// and closes it. -1 (logged) on any failure; the caller removes it.
int fill_temp(int in, UniqueFd* temp, const Destination& to, const char* src, int32_t offset) {
  const char* dst = to.path.c_str();
  if (to.existed) {
    // Ownership first: a change of owner clears set-id bits that fchmod sets.
    if ((to.old.st_uid != geteuid() || to.old.st_gid != getegid()) &&
        fchown(temp->get(), to.old.st_uid, to.old.st_gid) != 0) {
      // Not permitted for an ordinary user: the copy then belongs to us.
    }
    if (fchmod(temp->get(), to.old.st_mode & 07777) != 0) {
      LOG_ERROR(kTag, "chmod for %s failed: %s", dst, strerror(errno));
      return -1;
    }
  }
  if (copy_bytes(in, temp->get(), offset, src, dst) != 0) return -1;
  if (fsync(temp->get()) != 0) {
    LOG_ERROR(kTag, "fsync for %s failed: %s", dst, strerror(errno));
    return -1;
  }
  if (close(temp->release()) != 0) {
    LOG_ERROR(kTag, "close for %s failed: %s", dst, strerror(errno));
    return -1;
  }
  return 0;
}

bool copy_replacing(int in, const char* src, const Destination& to, int32_t offset) {
  std::string temp_name;
  UniqueFd temp(open_temp_beside(to.path, &temp_name));
  if (!temp.valid()) return false;
  if (fill_temp(in, &temp, to, src, offset) != 0) {
    temp.reset();
    unlink(temp_name.c_str());
    return false;
  }
  if (rename(temp_name.c_str(), to.path.c_str()) != 0) {
    LOG_ERROR(kTag, "rename to %s failed: %s", to.path.c_str(), strerror(errno));
    unlink(temp_name.c_str());
    return false;
  }
  sync_parent_dir(to.path);
  return true;
}

}  // namespace

int file_copy(const char* src, const char* dst, int32_t offset) {
  struct stat st;
  if (stat(src, &st) != 0 || st.st_size == 0 || S_ISDIR(st.st_mode)) return -1;
  if (offset > 0 && offset >= st.st_size) return -1;
  UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
  // The identity of what was opened, for the same-file check.
  if (!in.valid() || fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  Destination to;
  if (plan_destination(dst, st, &to) != 0) return -1;
  bool copied = to.replace ? copy_replacing(in.get(), src, to, offset)
                           : copy_in_place(in.get(), st, src, dst, offset);
  return copied ? 0 : -1;
}
