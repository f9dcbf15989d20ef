// Linked into every device program that carries the C++ runtime. The
// runtime's terminate handler demangles the type of an uncaught exception
// for its last message; that is all the demangler (about 44 KB of code) is
// there for. Linked with --wrap=__cxa_demangle, the handler gets this
// stand-in and prints the mangled name instead ("St9bad_alloc").
#include <cstddef>

extern "C" char* __wrap___cxa_demangle(const char*, char*, std::size_t*, int* status) {
  if (status != nullptr) *status = -2;  // "not a valid name": print it as it is
  return nullptr;
}
