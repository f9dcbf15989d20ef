// Local request client against a real AF_UNIX server in a test thread:
// request forms and framing byte for byte, replies, and every failure text.
#include "client/local_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/test_support.h"

namespace {

// Prefixes the text with its length as four bytes in host byte order, the framing both sides use;
// "{}" becomes the 4-byte length 2 followed by its two characters.
std::string frame(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + text;
}

// Loops over short reads until exactly n bytes have arrived; end of stream or an error before that
// returns false, so a partial frame never counts as read.
bool read_exact(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// What the server does with the one connection it accepts.
enum class Serve {
  kReply,        // read the request, send `reply` (raw bytes), close
  kSilent,       // read the request, then answer nothing until the client leaves
  kCloseAtOnce,  // close without reading
  kDribble       // like kReply, one byte per write with pauses between
};

// One-connection server on <dir>/.__scli.
class TestServer {
 public:
  // Binds and listens at construction, before any client call, so a request made right after
  // start() finds the socket; bind fails if a socket file from an earlier server is still there.
  explicit TestServer(const std::string& dir) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/.__scli", dir.c_str());
    EXPECT_EQ(0, bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(listen_fd_, 4));
  }
  // Joining first waits for serve(), which blocks in accept() until a client connects, so every
  // test that starts a server must connect to it.
  ~TestServer() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  void start(Serve how, std::string reply = "") {
    thread_ = std::thread([this, how, reply] { serve(how, reply); });
  }
  // The request bytes as received, length prefix included.
  std::string received() {
    // Joining before reading means received_ is complete and no longer being written by the server
    // thread.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // received_ is set only when both the 4-byte length and the whole body arrived; kCloseAtOnce
  // reads nothing, kReply with an empty reply writes nothing, and kSilent drains until the client
  // closes its end.
  void serve(Serve how, const std::string& reply) {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    if (how != Serve::kCloseAtOnce) {
      char head[4];
      if (read_exact(fd, head, 4)) {
        uint32_t n;
        memcpy(&n, head, 4);
        std::string text(n, '\0');
        if (read_exact(fd, &text[0], n)) received_ = std::string(head, 4) + text;
      }
    }
    if (how == Serve::kReply && !reply.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(reply.size()), write(fd, reply.data(), reply.size()));
    }
    if (how == Serve::kDribble) {
      for (char byte : reply) {
        EXPECT_EQ(1, write(fd, &byte, 1));
        usleep(2000);
      }
    }
    if (how == Serve::kSilent) {
      char byte;
      while (read(fd, &byte, 1) > 0) {
      }
    }
    close(fd);
  }

  // Stays open for the server's whole life; each instance accepts just one connection on it.
  int listen_fd_ = -1;
  std::thread thread_;
  std::string received_;
};

class LocalRequest : public TempDirTest {
 protected:
  LocalRequest() : TempDirTest("vireo-client-") {}

  // One request with a short wait; returns the result, fills reply/error.
  int request(const std::vector<const char*>& args, std::string* reply, std::string* error,
              int timeout_ms = 2000) {
    // local_request allocates the reply and error texts; null becomes an empty string and both are
    // freed here, so tests compare plain strings.
    char* reply_text = nullptr;
    char* error_text = nullptr;
    int result = local_request(dir_.c_str(), static_cast<int>(args.size()), args.data(),
                               &reply_text, &error_text, timeout_ms);
    *reply = reply_text ? reply_text : "";
    *error = error_text ? error_text : "";
    free(reply_text);
    free(error_text);
    return result;
  }
};

TEST_F(LocalRequest, EachFormIsSentFramedByteForByte) {
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  // One argument is sent unchanged when it is JSON, else it names the action; two give subtype
  // then action; with three, the third must be a JSON object whose members come first, then
  // subtype and action, text after the object is dropped, and an existing "action" stays beside
  // the new one.
  const Case cases[] = {
      {{"help"}, R"({"action":"help"})"},
      {{"help", "sys"}, R"({"action":"help", "subtype":"sys"})"},
      {{"help", "sys", "status"}, R"({"action":"help", "subtype":"sys", "name":"status"})"},
      {{R"({"subtype":"sys", "x" : [1]})"}, R"({"subtype":"sys", "x" : [1]})"},
      {{"status"}, R"({"action":"status"})"},
      {{"sys", "status"}, R"({"action":"status", "subtype":"sys"})"},
      {{"sys:ipv4", "status"}, R"({"action":"status", "subtype":"sys:ipv4"})"},
      {{"sys", "set", R"({"a":1})"}, R"({"a":1,"subtype":"sys","action":"set"})"},
      {{"sys", "set", R"({"action":"x"} trailing)"},
       R"({"action":"x","subtype":"sys","action":"set"})"},
      // Values that would break the JSON are escaped, not sent raw.
      {{"s\"y", "a\\b\nc\x01"}, R"({"action":"a\\b\nc\u0001", "subtype":"s\"y"})"},
      {{"sys", "s\xc3\xa9t"}, "{\"action\":\"s\xc3\xa9t\", \"subtype\":\"sys\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh server per case because each serves one connection; removing the socket file at the
    // end lets the next one bind the same path.
    TestServer server(dir_);
    server.start(Serve::kReply, frame("{}"));
    std::string reply, error;
    EXPECT_EQ(0, request(c.args, &reply, &error));
    EXPECT_EQ(frame(c.text), server.received());
    EXPECT_EQ("{}", reply);
    EXPECT_EQ("", error);
    std::filesystem::remove(dir_ + "/.__scli");
  }
}

TEST_F(LocalRequest, RefusedRequestsNeverReachTheSocket) {
  // With subtype "abc" the values are 3 + 225 = 228 bytes and the frame {"action":"",
  // "subtype":""} is 27, exactly 255; "abcd" makes 256, one over the limit.
  const std::string fits(228 - 3, 'a');  // 27 bytes of frame + 228 of values = 255
  struct Case {
    std::vector<const char*> args;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, kCliUsage},
      {{"a", "b", "c", "d"}, kCliUsage},
      {{"[1, 2]"}, ""},
      {{"sys", "set", "not json"}, "failed to json parse"},
      {{"sys", "set", ""}, "failed to json parse"},
      {{"sys", "set", "{\"a\":"}, "failed to json parse"},
      // Valid JSON that cannot take the members: say so.
      {{"sys", "set", "[1]"}, "the members must be a JSON object, not an array"},
      {{"sys", "set", "7"}, "the members must be a JSON object, not a number"},
      {{"sys", "set", "\"x\""}, "the members must be a JSON object, not a string"},
      {{"sys", "set", "true"}, "the members must be a JSON object, not true"},
      {{"sys", "set", "null"}, "the members must be a JSON object, not null"},
      {{"abc", fits.c_str()}, nullptr},
      {{"abcd", fits.c_str()}, "request too long: at most 255 bytes in this form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    char* error = nullptr;
    int count = static_cast<int>(c.args.size());
    // build_request is called only for one to three arguments; the other counts are checked
    // through request() alone.
    char* text = count >= 1 && count <= 3 ? build_request(count, c.args.data(), &error) : nullptr;
    if (c.error == nullptr) {
      ASSERT_NE(nullptr, text);
      EXPECT_EQ(255u, strlen(text));
    } else {
      EXPECT_EQ(nullptr, text);
      // Nobody listens: a refused request must fail before connecting.
      std::string reply, full_error;
      // No server listens, so reaching connect would give a connect error; getting the refusal
      // text instead shows the check comes first.
      EXPECT_EQ(-1, request(c.args, &reply, &full_error));
      EXPECT_EQ(c.error, full_error);
    }
    free(text);
    free(error);
  }
}

TEST_F(LocalRequest, RepliesOfAnyLengthIncludingZero) {
  const std::string big(100000, 'x');
  // An empty reply, one that is not JSON and a 100000-byte one all come back byte for byte with
  // result 0.
  for (const std::string& text : {std::string(), std::string("not json"), big}) {
    TestServer server(dir_);
    server.start(Serve::kReply, frame(text));
    std::string reply, error;
    EXPECT_EQ(0, request({"sys", "status"}, &reply, &error));
    EXPECT_EQ(text, reply);
    server.received();
    std::filesystem::remove(dir_ + "/.__scli");
  }
}

TEST_F(LocalRequest, RepliesInPiecesAndBytesPastTheReply) {
  struct Case {
    const char* name;
    Serve how;
    std::string sent;
    std::string reply;
  };
  // Dribbled bytes arrive one write at a time, so the reply must be assembled across reads; bytes
  // after the framed reply are not added to it.
  const Case cases[] = {
      {"byte by byte", Serve::kDribble, frame("{\"a\":1}"), "{\"a\":1}"},
      {"empty, byte by byte", Serve::kDribble, frame(""), ""},
      {"trailing bytes", Serve::kReply, frame("{}") + "junk", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(dir_);
    server.start(c.how, c.sent);
    std::string reply, error;
    EXPECT_EQ(0, request({"sys", "status"}, &reply, &error));
    EXPECT_EQ(c.reply, reply);
    EXPECT_EQ("", error);
    server.received();
    std::filesystem::remove(dir_ + "/.__scli");
  }
}

TEST_F(LocalRequest, FailureTexts) {
  struct Case {
    const char* name;
    Serve how;
    std::string reply;
    std::string error;
  };
  // One more than the largest accepted length; the expected text shows that limit as 67108864
  // bytes.
  uint32_t huge = kMaxReplyLength + 1;
  // The 200 ms timeout ends the silent case in the wait for data; a close before any reply, or
  // after the 4-byte length and 3 of the 7 body bytes, both read as a closed socket.
  const Case cases[] = {
      {"silent server", Serve::kSilent, "", "[stream_read] failed to read ready, ret(0)"},
      {"closed after request", Serve::kReply, "", "read sock is closed"},
      {"closed mid-reply", Serve::kReply, frame("{\"a\":1}").substr(0, 7), "read sock is closed"},
      {"oversized length", Serve::kReply, std::string(reinterpret_cast<char*>(&huge), 4),
       "reply too long: 67108865 bytes, at most 67108864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(dir_);
    server.start(c.how, c.reply);
    std::string reply, error;
    EXPECT_EQ(-1, request({"sys", "status"}, &reply, &error, 200));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ("", reply);
    server.received();
    std::filesystem::remove(dir_ + "/.__scli");
  }
}

TEST_F(LocalRequest, ConnectFailures) {
  std::string reply, error;
  EXPECT_EQ(-1, request({"sys", "status"}, &reply, &error));
  // Without a server the socket file is absent, and the errno text follows the path.
  EXPECT_EQ("Failed to connect path " + dir_ + "/.__scli, err is No such file or directory", error);

  // A socket path longer than the address holds is refused, not cut to
  // some other socket's name.
  std::string deep = dir_ + "/" + std::string(100, 'd');
  // A 100-character directory name pushes the full socket path past the size of sun_path, so the
  // expected errno is ENAMETOOLONG.
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  char* text = nullptr;
  EXPECT_EQ(-1, local_sock_connect((deep + "/.__scli").c_str(), &text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ("Failed to connect path " + deep + "/.__scli, err is File name too long",
            std::string(text));
  free(text);
}

TEST_F(LocalRequest, FullAcceptQueueEndsAfterTheTimeout) {
  // A server that stopped accepting: its queue is filled up.
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/.__scli", dir_.c_str());
  ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // A backlog of 0 keeps the queue as short as the kernel allows; non-blocking connects fill it,
  // stopping at the first that fails rather than waiting.
  ASSERT_EQ(0, listen(server, 0));
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  // If all 64 connects succeeded the queue never filled and the rest would prove nothing.
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";

  // Before the fix the connect blocked for as long as the server did not
  // accept: closing the server after 20 s is what ends it then.
  std::atomic<bool> done{false};
  std::string reply, error;
  int result = 0;
  std::thread client([&] {
    result = request({"sys", "status"}, &reply, &error, 300);
    done = true;
  });
  // Polls up to 200 × 100 ms, 20 s in all; done is read before the server closes, so a client that
  // returns only because of that close counts as a failure.
  for (int i = 0; i < 200 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool ended_by_timeout = done;
  close(server);
  client.join();
  for (int fd : queued) close(fd);
  EXPECT_TRUE(ended_by_timeout);
  EXPECT_EQ(-1, result);
  EXPECT_EQ("Failed to connect path " + dir_ + "/.__scli, err is Resource temporarily unavailable",
            error);
}

TEST_F(LocalRequest, WriteToClosedPeerFailsWithoutSignal) {
  TestServer server(dir_);
  server.start(Serve::kCloseAtOnce);
  char* error = nullptr;
  int fd = local_sock_connect((dir_ + "/.__scli").c_str(), &error);
  ASSERT_GE(fd, 0);
  // Joining waits until the server thread has closed its end, so the write below meets a closed
  // peer.
  server.received();  // the server has closed its end
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_EQ(-1, local_sock_write(fd, "{\"action\":\"x\"}", &error, 200));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("[local_sock_write] sock error(Broken pipe)", std::string(error));
  free(error);
  close(fd);
}

TEST_F(LocalRequest, DescriptorAboveFdSetSizeWorks) {
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  // Raising the soft limit needs a hard limit of at least 1200; otherwise no descriptor can be
  // placed at 1100.
  if (limit.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  struct rlimit raised = {1200, limit.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  TestServer server(dir_);
  server.start(Serve::kReply, frame("[]"));
  char* error = nullptr;
  int fd = local_sock_connect((dir_ + "/.__scli").c_str(), &error);
  ASSERT_GE(fd, 0);
  // Descriptor 1100 lies above the usual FD_SETSIZE of 1024, so the write and read below must work
  // on a descriptor an fd_set cannot hold.
  ASSERT_EQ(1100, dup2(fd, 1100));
  close(fd);
  char* reply = nullptr;
  EXPECT_EQ(0, local_sock_write(1100, "{}", &error, 2000));
  EXPECT_EQ(0, read_reply(1100, &reply, &error, 2000));
  EXPECT_STREQ("[]", reply);
  EXPECT_EQ(nullptr, error);
  free(reply);
  close(1100);
  // Restores the original limits for the rest of the test process.
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(LocalRequest, CliPrintsIndentedJsonOrTheErrorText) {
  struct Case {
    std::string reply;
    std::string printed;
  };
  // A JSON reply is printed reindented with tabs and a trailing newline; a reply that is not JSON,
  // or is empty, prints nothing.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":"d"},"e":[1,2]})",
       "{\n\t\"a\":\t1,\n\t\"b\":\t{\n\t\t\"c\":\t\"d\"\n\t},\n\t\"e\":\t[1, 2]\n}\n"},
      {"not json", ""},
      {"", ""},
  };
  const char* args[] = {"sys", "status"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    TestServer server(dir_);
    server.start(Serve::kReply, frame(c.reply));
    testing::internal::CaptureStdout();
    cli_main(dir_.c_str(), 2, args, 2000);
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
    server.received();
    std::filesystem::remove(dir_ + "/.__scli");
  }
  // Run again once the last socket file is gone: with no server, the connect error text is printed
  // with a newline.
  testing::internal::CaptureStdout();
  cli_main(dir_.c_str(), 2, args, 2000);
  EXPECT_EQ("Failed to connect path " + dir_ + "/.__scli, err is No such file or directory\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
