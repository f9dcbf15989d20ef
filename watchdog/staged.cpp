// Staged upgrade input: trust, signature and the private copy (see staged.h).
#include "watchdog/staged.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/fd_io.h"
#include "common/signature.h"
#include "watchdog/run_file.h"

namespace {

// Reasons are cut to these sizes; the run-file line is cut at 1023 bytes.
constexpr size_t kWhySize = 640;
constexpr size_t kDetailSize = 320;
// Far beyond any PEM public key of an accepted kind (RSA-8192 is ~1.5 KiB).
constexpr size_t kKeyMaxSize = 64 * 1024;
// Small: heap that malloc keeps after it is freed stays with a process that
// then only waits, for months.
constexpr size_t kChunkSize = 16 * 1024;

// Why a staged file cannot be trusted, or "" when it can: a regular file of
// the supervisor's user that others cannot rewrite in place.
void judge_file(int file, const char* name, char* why, size_t size) {
  struct stat st = {};
  uid_t self = geteuid();
  if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(why, size, "%s is not a regular file", name);
  } else if (st.st_uid != self) {
    snprintf(why, size, "%s is owned by uid %u, not %u", name, static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(self));
  } else if ((st.st_mode & S_IWOTH) != 0) {
    // Anyone can reach it through the directory and rewrite it in place.
    snprintf(why, size, "%s is writable by others (mode %04o)", name,
             static_cast<unsigned>(st.st_mode & 07777));
  }
}

// The same for the temporary directory: only the supervisor's user may be
// able to place files there, since it is the first that anyone who can
// write /tmp may make.
void judge_dir(int dir, const char* dir_path, char* why, size_t size) {
  struct stat st = {};
  uid_t self = geteuid();
  if (fstat(dir, &st) != 0 || st.st_uid != self) {
    snprintf(why, size, "%s is owned by uid %u, not %u", dir_path, static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(self));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(why, size, "%s is writable by group or others (mode %04o)", dir_path,
             static_cast<unsigned>(st.st_mode & 07777));
  }
}

// Opens a staged file in the checked directory, never through a symlink and
// without blocking (a FIFO in its place cannot hold the supervisor). On
// failure why says so, and errno stays for the caller to tell "missing".
UniqueFd open_staged_file(int dir, const char* name, char* why, size_t size) {
  UniqueFd file(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    int error = errno;
    if (error == ELOOP) {
      snprintf(why, size, "%s is a symlink", name);
    } else if (error == ENOENT) {
      snprintf(why, size, "%s is missing", name);
    } else {
      snprintf(why, size, "%s cannot be opened (%s)", name, strerror(error));
    }
    errno = error;
  }
  return file;
}

void remove_staged(StagedInput* in) {
  if (in->removed || !in->dir.valid()) return;
  unlinkat(in->dir.get(), kArchiveName, 0);
  if (in->keyed) unlinkat(in->dir.get(), kSignatureName, 0);
  in->removed = true;
}

// Opens the temporary directory and the staged archive and judges both.
// kAbsent, kUntrusted (why filled) or kInstall.
StagedVerdict open_staged(const WatchDirs& dirs, const char* archive, StagedInput* in, char* why,
                          size_t size) {
  char dir_path[kPathSize];
  snprintf(dir_path, sizeof dir_path, "%s", dirs.tmp_dir);
  for (size_t n = strlen(dir_path); n > 1 && dir_path[n - 1] == '/'; --n) dir_path[n - 1] = '\0';
  in->dir.reset(open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in->dir.valid()) {
    int error = errno;
    if (access(archive, F_OK) != 0) return StagedVerdict::kAbsent;
    if (error == ELOOP) {
      snprintf(why, size, "%s is a symlink", dir_path);
    } else {
      snprintf(why, size, "%s cannot be opened as a directory (%s)", dir_path, strerror(error));
    }
    return StagedVerdict::kUntrusted;
  }
  in->source = open_staged_file(in->dir.get(), kArchiveName, why, size);
  if (!in->source.valid()) {
    return errno == ENOENT ? StagedVerdict::kAbsent : StagedVerdict::kUntrusted;
  }
  judge_dir(in->dir.get(), dir_path, why, size);
  if (why[0] == '\0') judge_file(in->source.get(), kArchiveName, why, size);
  return why[0] == '\0' ? StagedVerdict::kInstall : StagedVerdict::kUntrusted;
}

// Reads a whole small file, refusing one larger than max. 0 or -1 (errno).
int read_small(int fd, size_t max, std::vector<unsigned char>* bytes) {
  unsigned char buffer[4096];
  for (;;) {
    ssize_t n = read_retry(fd, buffer, sizeof buffer);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (bytes->size() + static_cast<size_t>(n) > max) {
      errno = EFBIG;
      return -1;
    }
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
}

// Reads and parses the key; 0, or -1 with why.
int load_key(const char* path, PkKey* key, char* why, size_t size) {
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st = {};
  std::vector<unsigned char> bytes;
  if (!fd.valid()) {
    snprintf(why, size, "%s cannot be read (%s)", path, strerror(errno));
  } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(why, size, "%s cannot be read (not a regular file)", path);
  } else if (read_small(fd.get(), kKeyMaxSize, &bytes) != 0) {
    snprintf(why, size, "%s cannot be read (%s)", path, strerror(errno));
  } else {
    char detail[kDetailSize];
    if (parse_public_key(bytes.data(), bytes.size(), key->get(), detail, sizeof detail) == 0) {
      return 0;
    }
    snprintf(why, size, "%s %s", path, detail);
  }
  return -1;
}

// A file for the copy that no other process holds and that has no name
// anywhere: unnamed in the temporary directory, whose file system (the
// RAM-backed /tmp) bounds it, so that an archive too large for a second copy
// is refused for want of room rather than pushing the device out of memory.
// Where the file system cannot hold unnamed files, memory of our own.
UniqueFd private_file(int dir) {
  UniqueFd fd;
#ifdef O_TMPFILE
  fd.reset(openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#else
  (void)dir;
#endif
  if (!fd.valid() && errno != ENOSPC) fd.reset(memfd_create(kArchiveName, MFD_CLOEXEC));
  return fd;
}

// Copies the staged archive into a private file while hashing it: the
// bytes are read once, and those that were hashed are those installed.
UniqueFd copy_and_hash(StagedInput* in, unsigned char digest[kSha256Size], char* why, size_t size) {
  UniqueFd copy = private_file(in->dir.get());
  if (!copy.valid()) {
    snprintf(why, size, "no private copy of %s can be made (%s)", kArchiveName, strerror(errno));
    return copy;
  }
  Sha256 hash;
  std::vector<unsigned char> buffer(kChunkSize);
  for (;;) {
    ssize_t n = read_retry(in->source.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      snprintf(why, size, "%s cannot be read (%s)", kArchiveName, strerror(errno));
      return UniqueFd();
    }
    hash.update(buffer.data(), static_cast<size_t>(n));
    if (write_all(copy.get(), buffer.data(), static_cast<size_t>(n)) != 0) {
      snprintf(why, size, "no room for a private copy of %s (%s)", kArchiveName, strerror(errno));
      return UniqueFd();
    }
  }
  if (!hash.finish(digest)) {
    snprintf(why, size, "%s cannot be hashed", kArchiveName);
    return UniqueFd();
  }
  return copy;
}

// Reads the signature beside the archive; 0, or -1 with why.
int read_signature(int dir, std::vector<unsigned char>* signature, char* why, size_t size) {
  UniqueFd file = open_staged_file(dir, kSignatureName, why, size);
  if (file.valid()) judge_file(file.get(), kSignatureName, why, size);
  if (why[0] != '\0') return -1;
  if (read_small(file.get(), kSignatureMaxSize, signature) == 0) return 0;
  if (errno == EFBIG) {
    snprintf(why, size, "%s is not a signature (more than %zu bytes)", kSignatureName,
             kSignatureMaxSize);
  } else {
    snprintf(why, size, "%s cannot be read (%s)", kSignatureName, strerror(errno));
  }
  return -1;
}

// Key, signature, private copy, verification. On success in->source is the
// verified copy; otherwise why says what failed.
void verify_staged(const WatchDirs& dirs, StagedInput* in, char* why, size_t size) {
  PkKey key;
  std::vector<unsigned char> signature;
  unsigned char digest[kSha256Size];
  if (load_key(dirs.key_path, &key, why, size) != 0) return;
  if (read_signature(in->dir.get(), &signature, why, size) != 0) return;
  UniqueFd copy = copy_and_hash(in, digest, why, size);
  if (!copy.valid()) return;
  char detail[kDetailSize] = "";
  switch (check_signature(key.get(), digest, signature.data(), signature.size(), detail,
                          sizeof detail)) {
    case SignatureCheck::kValid:
      in->source = std::move(copy);
      return;
    case SignatureCheck::kMalformed:
      snprintf(why, size, "%s %s", kSignatureName, detail);
      return;
    case SignatureCheck::kMismatch:
      snprintf(why, size, "%s does not match %s", kSignatureName, dirs.key_path);
      return;
  }
}

}  // namespace

bool upgrade_key_present(const char* path) {
  struct stat st;
  return path != nullptr && (lstat(path, &st) == 0 || errno != ENOENT);
}

StagedVerdict take_staged_input(const WatchDirs& dirs, const char* archive, int code,
                                const UpgradeSettings& settings, StagedInput* in) {
  char why[kWhySize] = "";
  in->keyed = upgrade_key_present(dirs.key_path);
  StagedVerdict verdict = open_staged(dirs, archive, in, why, sizeof why);
  if (verdict == StagedVerdict::kAbsent) return verdict;
  if (verdict == StagedVerdict::kInstall && in->keyed &&
      (code == kCodeUpdate || code == kCodeUpdateLua)) {
    verify_staged(dirs, in, why, sizeof why);
    if (why[0] != '\0') verdict = StagedVerdict::kRefused;
  }
  if (verdict != StagedVerdict::kInstall) {
    write_note(settings.run_fd, settings.run_limit, "%s not installed: %s", archive, why);
  }
  // With a key the staged files go as soon as they are read (their memory
  // is the device's RAM); without one the archive goes after the install,
  // as always, unless it was refused.
  if (in->keyed || verdict != StagedVerdict::kInstall) remove_staged(in);
  return verdict;
}
