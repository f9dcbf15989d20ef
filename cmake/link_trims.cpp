// Linked into every device program: stand-ins for code and data that the
// libraries we link in carry for purposes the device never has, so that the
// linker leaves them out (the archives are not built for section garbage
// collection). Hidden, so that a shared library does not export them.
#include <mbedtls/certs.h>

#include <cstddef>

#define VIREO_HIDDEN __attribute__((visibility("hidden")))

// The C++ runtime's terminate handler demangles the type of an uncaught
// exception for its last message; that is all the demangler (about 44 KB of
// code) is there for. Linked with --wrap=__cxa_demangle, the handler gets
// this and prints the mangled name instead ("St9bad_alloc").
extern "C" VIREO_HIDDEN char* __wrap___cxa_demangle(const char*, char*, std::size_t*,
                                                     int* status) {
  if (status != nullptr) *status = -2;  // "not a valid name": print it as it is
  return nullptr;
}

// mbed TLS's X.509 self-test is the only user of its 54 KB of test
// certificates and keys; nothing here runs it. Defining the two it names
// keeps the rest out; the self-test would fail cleanly on empty input.
extern "C" {
VIREO_HIDDEN const char* mbedtls_test_ca_crt = nullptr;
VIREO_HIDDEN extern const std::size_t mbedtls_test_ca_crt_len = 0;
VIREO_HIDDEN const char* mbedtls_test_cli_crt = nullptr;
VIREO_HIDDEN extern const std::size_t mbedtls_test_cli_crt_len = 0;
}
