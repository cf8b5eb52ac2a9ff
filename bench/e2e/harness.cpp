#include "e2e/harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/quote.h"
#include "e2e/child.h"
#include "terminal/wire.h"

namespace e2e {
namespace {

struct PingOut {
  int64_t RSSKB = 0;
  static constexpr auto jsonFields() { return std::tuple{json::field("rss_kb", &PingOut::RSSKB)}; }
};

base::Status writeFile(const std::string& path, std::string_view body, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  while (!body.empty()) {
    const ssize_t n = ::write(fd.get(), body.data(), body.size());
    if (n <= 0) return base::fail(base::pathError("write", path, errno));
    body.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Stats summarize(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
  };
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p99 = at(0.99);
  s.min = v.front();
  s.max = v.back();
  return s;
}

std::string Workspace::script(const std::string& name, const std::string& body) const {
  std::string path = dir.file(name);
  if (auto s = writeFile(path, "#!/bin/sh\n" + body + "\n", 0755); !s) {
    fmt::print(stderr, "e2e: {}\n", s.error().text());
    std::exit(1);
  }
  return path;
}

std::string Workspace::textFile(const std::string& name, int64_t bytes) const {
  std::string path = dir.file(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == bytes) return path;
  // One megabyte of lines of varied printable text, repeated: nothing on
  // any path compresses or special-cases it, and every path sees the same.
  std::string block(kMiB, '\n');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < block.size(); ++i) {
    if (i % 128 == 127) continue;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    block[i] = static_cast<char>(' ' + x % 95);
  }
  std::string body;
  body.reserve(static_cast<size_t>(bytes));
  while (std::cmp_less(body.size(), bytes))
    body.append(block, 0, std::min<size_t>(block.size(), static_cast<size_t>(bytes) - body.size()));
  if (auto s = writeFile(path, body, 0644); !s) {
    fmt::print(stderr, "e2e: {}\n", s.error().text());
    std::exit(1);
  }
  return path;
}

std::string Workspace::randomFile(const std::string& name, int64_t bytes) const {
  std::string path = dir.file(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == bytes) return path;
  // xorshift64*: fast, and every byte value equally likely.
  std::string body(static_cast<size_t>(bytes), '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i < body.size(); i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t v = x * 0x2545f4914f6cdd1du;
    std::memcpy(body.data() + i, &v, std::min<size_t>(8, body.size() - i));
  }
  if (auto s = writeFile(path, body, 0644); !s) {
    fmt::print(stderr, "e2e: {}\n", s.error().text());
    std::exit(1);
  }
  return path;
}

std::vector<std::string> pluginEnv(const Workspace& ws, const std::string& stateName,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.push_back("HOME=" + ws.home);
  const std::string state = ws.dir.file(stateName);
  ::mkdir(state.c_str(), 0700);
  env.push_back("TIRN_STATE_DIR=" + state);
  for (const auto& e : extra) host::setEnv(env, e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  return env;
}

std::vector<std::string> shellEnv(const Workspace& ws) {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.push_back("HOME=" + ws.home);
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("SHELL=/bin/bash");
  if (const char* user = std::getenv("USER")) env.push_back(std::string("USER=") + user);
  return env;
}

base::Result<Tirn> Tirn::start(const Config& cfg, std::vector<std::string> env) {
  host::StartOptions o;
  o.binary = cfg.plugin;
  o.env = std::move(env);
  o.timeout = std::chrono::milliseconds(10000);
  auto p = host::Plugin::start(std::move(o));
  if (!p) return base::fail(p.error());
  if (auto h = p->handshake(); !h) return base::fail(h.error());
  return Tirn(std::move(*p));
}

base::Result<std::string> Tirn::callOK(const std::string& method, const std::string& params) {
  auto resp = p_.call(method, params);
  if (!resp) return base::fail(resp.error());
  if (resp->Error) return base::fail(base::Error::make(method + ": " + resp->Error->text()));
  return std::move(resp->Result.text);
}

base::Result<std::string> Tirn::create(const std::string& shell) {
  auto r = callOK("terminal.create", json::encode(terminal::CreateParams{.Shell = shell}));
  if (!r) return base::fail(r.error());
  terminal::CreateResult out;
  if (auto s = json::decode(*r, out); !s) return base::fail(s.error());
  return out.SessionID;
}

namespace {

base::Result<Tirn::Chunk> decodeReadResult(std::string_view result) {
  terminal::ReadResult out;
  if (auto s = json::decode(result, out); !s) return base::fail(s.error());
  return Tirn::Chunk{std::move(out.Data.bytes), out.EOF_};
}

}  // namespace

base::Result<Tirn::Chunk> Tirn::read(const std::string& sid, int64_t max) {
  terminal::ReadParams params{.SessionID = sid};
  if (max > 0) params.MaxBytes = max;
  auto r = callOK("terminal.read", json::encode(params));
  if (!r) return base::fail(r.error());
  return decodeReadResult(*r);
}

base::Result<Tirn::Chunk> Tirn::decodeRead(std::string_view payload) {
  auto env = pluginapi::DecodeFrame(payload);
  if (!env) return base::fail(env.error());
  const pluginapi::Response* resp = pluginapi::asResponse(*env);
  if (resp == nullptr) return base::fail(base::Error::make("expected a response"));
  if (resp->Error) return base::fail(base::Error::make("terminal.read: " + resp->Error->text()));
  return decodeReadResult(resp->Result.text);
}

base::Status Tirn::write(const std::string& sid, std::string_view bytes) {
  auto r = callOK("terminal.write",
                  json::encode(terminal::WriteParams{.SessionID = sid, .Data = base::base64Encode(bytes)}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Status Tirn::close(const std::string& sid) {
  auto r = callOK("terminal.close", json::encode(terminal::CloseParams{.SessionID = sid}));
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<int64_t> Tirn::rssKB() {
  auto r = callOK("tirn.ping", "");
  if (!r) return base::fail(r.error());
  PingOut out;
  if (auto s = json::decode(*r, out); !s) return base::fail(s.error());
  return out.RSSKB;
}

base::Result<std::string> Tirn::readUntil(const std::string& sid, std::string_view needle,
                                          std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string all;
  while (!all.contains(needle)) {
    if (Clock::now() > until)
      return base::fail(base::Error::make(
          fmt::format("no {} from session {} within {} ms", base::quote(needle), sid, limit.count())));
    auto c = read(sid);
    if (!c) return base::fail(c.error());
    all += c->data;
    if (c->eof && !all.contains(needle))
      return base::fail(base::Error::make("session " + sid + " ended before its ready mark"));
    if (c->data.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return all;
}

std::string fmtNs(double ns) {
  if (ns < 1e3) return fmt::format("{:.0f} ns", ns);
  if (ns < 1e6) return fmt::format("{:.1f} µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.2f} ms", ns / 1e6);
  return fmt::format("{:.2f} s", ns / 1e9);
}

std::string fmtRatio(double r) { return std::isfinite(r) ? fmt::format("{:.2f}×", r) : "—"; }

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace e2e
