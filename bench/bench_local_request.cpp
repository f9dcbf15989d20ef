// local_request round trip (one connection per request, 64-byte request,
// 256-byte reply) against a bare client doing the same framing with blocking
// calls. Both talk to the same bare server thread, so the difference is the
// client side: ours adds the non-blocking switch, readiness waits and the
// request/reply buffers.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "client/local_request.h"

namespace {

// Request body length; request_text pads its JSON to exactly this many bytes.
constexpr size_t kRequestSize = 64;
// Reply body length the bare server sends and the floor client requires.
constexpr size_t kReplySize = 256;

// Scratch directory holding the socket; passed to local_request and removed at exit.
std::string g_dir;
std::string g_socket_path;
int g_listener = -1;
// Set once benchmarks end; serve checks it after each connection it handles.
std::atomic<bool> g_stop{false};

// Loops until exactly n bytes are read, since a stream read may return fewer; EINTR retries, and
// end of stream or an error returns false.
bool read_all(int fd, void* buffer, size_t n) {
  char* out = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t r = read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buffer, size_t n) {
  const char* in = static_cast<const char*>(buffer);
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // so the loop returns false.
    ssize_t w = send(fd, in, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    in += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

sockaddr_un socket_address() {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path instead of overflowing it.
  snprintf(address.sun_path, sizeof address.sun_path, "%s", g_socket_path.c_str());
  return address;
}

// The bare server: one framed request in, one 256-byte framed reply out.
void serve() {
  char reply[4 + kReplySize];
  // The frame is a 4-byte length copied in host byte order, then the body; the client reads the
  // length the same way.
  uint32_t length = kReplySize;
  memcpy(reply, &length, 4);
  memset(reply + 4, 'r', kReplySize);
  // The body is 'r' bytes between braces, built once and sent unchanged to every client.
  reply[4] = '{';
  reply[4 + kReplySize - 1] = '}';
  char request[4096];
  while (!g_stop.load()) {
    int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept just loops back to the stop check.
    if (fd < 0) continue;
    uint32_t n = 0;
    // A request longer than the 4096-byte buffer, or a short read, closes the connection without a
    // reply.
    if (read_all(fd, &n, 4) && n <= sizeof request && read_all(fd, request, n)) {
      write_all(fd, reply, sizeof reply);
    }
    close(fd);
  }
}

std::string request_text() {
  std::string text = "{\"subtype\":\"sys\",\"action\":\"status\",\"pad\":\"";
  // The prefix is 42 bytes, so 64 - 42 - 2 = 20 'x' bytes are added before the closing quote and
  // brace, giving exactly 64.
  text.append(kRequestSize - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

void BM_ours(benchmark::State& state) {
  std::string text = request_text();
  const char* arguments[] = {text.c_str()};
  for (auto _ : state) {
    char* reply = nullptr;
    char* error = nullptr;
    // A nonzero result means failure; the reply and error strings are heap memory the caller
    // frees.
    if (local_request(g_dir.c_str(), 1, arguments, &reply, &error) != 0) {
      state.SkipWithError(error != nullptr ? error : "local_request failed");
      free(error);
      break;
    }
    benchmark::DoNotOptimize(reply);
    free(reply);
  }
}

void BM_floor(benchmark::State& state) {
  std::string text = request_text();
  // The request frame is built once; only connecting, writing and reading are timed.
  char frame[4 + kRequestSize];
  uint32_t length = kRequestSize;
  memcpy(frame, &length, 4);
  memcpy(frame + 4, text.data(), kRequestSize);
  sockaddr_un address = socket_address();
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char reply[kReplySize];
    uint32_t n = 0;
    // A reply whose length field is not 256 counts as a failure, as does any short read or write.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              write_all(fd, frame, sizeof frame) && read_all(fd, &n, 4) && n == kReplySize &&
              read_all(fd, reply, n);
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("bare round trip failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = bench::make_scratch_dir("vireo-bench-lr-");
  g_socket_path = g_dir + "/.__scli";
  g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = socket_address();
  // bind returns nonzero on failure; the backlog of 64 lets connections queue while the single
  // server thread handles one at a time.
  if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(g_listener, 64) != 0) {
    perror("listen");
    return 2;
  }
  std::thread server(serve);

  bench::register_pair(
      "local_request round trip", BM_ours, BM_floor,
      [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMicrosecond); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Wake the server with one last connection so that it sees the stop flag.
  g_stop.store(true);
  // The connection unblocks accept4, so the server loop reaches the stop check and join returns.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
  }
  server.join();
  close(g_listener);
  bench::remove_tree(g_dir);
  return 0;
}
