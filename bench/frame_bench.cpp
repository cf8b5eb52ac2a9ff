// The frame codec on a real socket: WriteFrame + ReadFrame of 64-byte and
// 1 MiB payloads through a Unix socket pair, beside a raw write/read of the
// same payload bytes with no framing. The gap is the codec's own cost: the
// header, the copy into the frame buffer, and one fresh payload buffer per
// frame on the reading side.
//
// A writer thread sends every frame of the run while the timed loop reads
// one per iteration, so each iteration is a whole transfer and a 1 MiB
// payload, larger than the socket buffer, streams through both ends at once.
//
// BM_FrameJoined writes through a Writer that cannot gather, so WriteFrame
// joins header and payload into one buffer first: the price of that copy is
// why FdWriter gathers.
//
// The two threads wander between cores on a busy machine; pinned to two
// (taskset -c 2,3 frame_bench) the figures settle within a few per cent.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "pluginapi/frame.h"

namespace {

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) std::abort();
  }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

std::string payloadOf(size_t n) {
  std::string p(n, 'a');
  p.front() = '"';
  p.back() = '"';
  return p;
}

// Only write(): WriteFrame falls back to joining the frame into one buffer.
struct JoiningWriter : pluginapi::Writer {
  pluginapi::FdWriter fd;
  explicit JoiningWriter(int f) : fd(f) {}
  pluginapi::WriteCount write(const char* buf, size_t n) override { return fd.write(buf, n); }
};

template <class W>
void frames(benchmark::State& state) {
  const std::string payload = payloadOf(static_cast<size_t>(state.range(0)));
  SocketPair sp;
  const auto frames = state.max_iterations;
  std::thread writer([&] {
    W w(sp.fd[0]);
    for (benchmark::IterationCount i = 0; i < frames; ++i)
      if (!pluginapi::WriteFrame(w, payload)) std::abort();
  });
  pluginapi::FdReader r(sp.fd[1]);
  for (auto _ : state) {
    auto got = pluginapi::ReadFrame(r, pluginapi::MaxFrameBytes);
    if (!got || got->size() != payload.size()) std::abort();
    benchmark::DoNotOptimize(got->data());
  }
  writer.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Frame(benchmark::State& state) { frames<pluginapi::FdWriter>(state); }
void BM_FrameJoined(benchmark::State& state) { frames<JoiningWriter>(state); }

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void BM_Raw(benchmark::State& state) {
  const std::string payload = payloadOf(static_cast<size_t>(state.range(0)));
  SocketPair sp;
  const auto frames = state.max_iterations;
  std::thread writer([&] {
    for (benchmark::IterationCount i = 0; i < frames; ++i) sendAll(sp.fd[0], payload.data(), payload.size());
  });
  std::string buf(payload.size(), '\0');
  for (auto _ : state) {
    recvAll(sp.fd[1], buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  writer.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Frame)->Arg(64)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_FrameJoined)->Arg(64)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Raw)->Arg(64)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
