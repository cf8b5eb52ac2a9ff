// Shared by the history tests: a real temporary directory removed
// afterwards, a clock the test moves by hand, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/test_helpers.h"
#include "terminal/history.h"

namespace historytest {

namespace fs = std::filesystem;

inline constexpr const char* kID1 = "t-0123456789abcdef";
inline constexpr const char* kID2 = "t-1111111111111111";
inline constexpr const char* kID3 = "t-2222222222222222";

// A wall-clock instant without a monotonic reading, in zone +08:00, so that
// every difference the store takes is the wall-clock one we set.
inline base::Time at(int64_t unixSec, int32_t nsec = 0) {
  base::Time t;
  t.unixSec = unixSec;
  t.nsec = nsec;
  t.offset = 8 * 3600;
  return t;
}
inline constexpr int64_t kT0 = 1798602248;  // 2026-12-30T11:44:08+08:00

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tirn-history-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using testsupport::readFile;

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string fileName(const std::string& id) { return "session-" + id + ".json"; }

// Names in `dir`, sorted.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A store on `dir` whose clock returns `clock`.
struct Store {
  base::Time clock = at(kT0);
  terminal::History h;

  explicit Store(const std::string& dir, terminal::HistoryOptions o = {})
      : h(withDir(std::move(o), dir), [this] { return clock; }) {}
  Store(const Store&) = delete;  // the clock captures this
  Store& operator=(const Store&) = delete;
  terminal::History* operator->() { return &h; }

  base::Status append(const std::string& id, const std::string& data, base::Time t,
                      const std::string& client = "alice") {
    return h.Append(id, client, data, t);
  }
  std::vector<terminal::HistoryEntry> query(const std::string& id = "", int64_t limit = 0,
                                            const std::string& client = "alice") {
    auto r = h.Query(client, id, limit);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::vector<terminal::HistoryEntry>{};
  }
  std::string storageError() { return h.Status().LastError; }
  // A copy of the record of `id`; a test failure and an empty record when
  // the store holds none.
  terminal::HistorySession record(const std::string& id) {
    auto r = h.Record(id);
    EXPECT_TRUE(r.has_value()) << "no record of " << id;
    return r.value_or(terminal::HistorySession{});
  }

 private:
  static terminal::HistoryOptions withDir(terminal::HistoryOptions o, const std::string& dir) {
    o.Dir = dir;
    return o;
  }
};

}  // namespace historytest
