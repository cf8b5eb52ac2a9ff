// tirn-e2e-raw: the reference peers of the end-to-end harness, each the
// least a program can do for the same job, run as their own processes so
// that their processor time is counted the way the plugin's is.
//
//   tirn-e2e-raw drain -- PROGRAM ARGS...
//       starts the program on a bare pseudo-terminal and drains the master
//       with blocking 1 MiB reads until the slave hangs up; prints
//       "bytes=N first_ns=T last_ns=T cpu_ns=N" (monotonic clock).
//   tirn-e2e-raw echo SOCKET
//       listens on a Unix socket, takes one connection and answers every
//       frame with a frame whose payload length is the decimal number the
//       request's payload starts with.
//   tirn-e2e-raw hello BYTES
//       connects to the Unix socket named by TIRN_PLUGIN_SOCK, as the
//       plugin does, writes one frame of BYTES payload bytes and exits: the
//       floor under "process start to hello".
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/rawpty.h"
#include "e2e/wire.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tirn-e2e-raw drain -- PROGRAM ARGS... | echo SOCKET | hello BYTES\n");
  return 2;
}

int64_t cpuSelfNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int drain(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto pty = e2e::startOnRawPty(argv, env);
  if (!pty) {
    std::fprintf(stderr, "drain: %s\n", pty.error().text().c_str());
    return 1;
  }
  std::vector<char> buf(1 << 20);
  int64_t bytes = 0, first = 0, last = 0;
  for (;;) {
    const ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n > 0) {
      last = e2e::monoNs();
      if (bytes == 0) first = last;
      bytes += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the slave hung up
  }
  pty->child.reap(false);
  std::printf("bytes=%lld first_ns=%lld last_ns=%lld cpu_ns=%lld\n", static_cast<long long>(bytes),
              static_cast<long long>(first), static_cast<long long>(last), static_cast<long long>(cpuSelfNs()));
  return 0;
}

sockaddr_un address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  return a;
}

int echo(const char* path) {
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = address(path);
  if (l < 0 || ::bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) {
    std::perror("echo: listen");
    return 1;
  }
  const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  ::unlink(path);
  if (c < 0) return 1;
  std::string req, resp;
  while (e2e::readFrame(c, req)) {
    const size_t want = std::strtoul(req.c_str(), nullptr, 10);
    if (resp.size() != want + 4) resp = e2e::framed(std::string(want, 'x'));
    if (!e2e::writeAll(c, resp)) break;
  }
  return 0;
}

int hello(const char* bytes) {
  const char* path = std::getenv("TIRN_PLUGIN_SOCK");
  if (path == nullptr) return 1;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = address(path);
  if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return 1;
  return e2e::writeAll(s, e2e::framed(std::string(std::strtoul(bytes, nullptr, 10), 'x'))) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  if (verb == "drain" && argc >= 4 && std::string(argv[2]) == "--")
    return drain(std::vector<std::string>(argv + 3, argv + argc));
  if (verb == "echo" && argc == 3) return echo(argv[2]);
  if (verb == "hello" && argc == 3) return hello(argv[2]);
  return usage();
}
