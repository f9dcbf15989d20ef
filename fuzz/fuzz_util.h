// Helpers shared by the fuzz targets: splitting one input into several
// operands, a private scratch directory and whole-file writes and reads for
// targets that use files.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Splits the input at NUL bytes into at most `max` texts (the last keeps
// the rest, NULs cut it when used as a C string).
inline std::vector<std::string> fuzz_split(const uint8_t* data, size_t size, size_t max) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < max) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

// A directory made once per process, removed at exit.
inline const std::string& fuzz_scratch_dir() {
  static const std::string dir = [] {
    // A memory file system when there is one: the targets write files on
    // every run and a disk makes them crawl.
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "%s/vireo-fuzz-XXXXXX",
             access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (mkdtemp(tmpl) == nullptr) abort();
    static std::string path;
    path = tmpl;
    atexit([] {
      std::string command = "rm -rf '" + path + "'";
      if (system(command.c_str()) != 0) {
      }
    });
    return path;
  }();
  return dir;
}

inline void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

// The whole file; empty when it cannot be read.
inline std::string fuzz_read_file(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}
