// links: tirn_terminal
// Loading a history file of arbitrary content through the store. The input
// becomes the file of one session in a private directory; the store must
// either refuse it (and then never write over it) or load it. What loads is
// then taken over by its owner (one more entry), written back by a flush and
// read by a fresh store, which must see exactly what the first store held:
// the file writer and the file reader agree on everything the reader takes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "terminal/history.h"
#include "terminal/history_store.h"

namespace {

constexpr std::string_view kID = "t-0123456789abcdef";

// Stops the run naming the broken promise, so a crash report says which.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "history_fuzz: %s\n", what);
  std::abort();
}

// One directory per fuzzing process, on /dev/shm when there is one so that
// the many small writes stay in memory; removed at exit.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tirn-hfuzz-XXXXXX" : "/tmp/tirn-hfuzz-XXXXXX";
    check(::mkdtemp(path.data()) != nullptr, "mkdtemp");
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& historyDir() {
  static const ScratchDir dir;
  return dir.path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open the input file");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "write the input file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "a file that failed to load is still there");
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::unique_ptr<terminal::History> store() {
  terminal::HistoryOptions o;
  o.Dir = historyDir();
  o.MaxEntries = 1000;
  o.MaxEntryBytes = 65536;
  return terminal::newHistory(o);
}

// The file keeps one client id for the whole record, so entries loaded from
// an unowned file come back carrying the owner that later claimed it.
bool sameEntries(const std::vector<terminal::HistoryEntry>& a, const std::vector<terminal::HistoryEntry>& b,
                 const std::string& owner) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.SessionID != y.SessionID || y.ClientID != owner || x.Seq != y.Seq || x.Data != y.Data ||
        x.OriginalBytes != y.OriginalBytes || x.Truncated != y.Truncated ||
        terminal::formatHistoryTime(x.At) != terminal::formatHistoryTime(y.At))
      return false;
  }
  return true;
}

// The record of kID as a store holds it, for comparing two stores.
struct RecordView {
  std::string clientID, createdAt, updatedAt;
  uint64_t lastSeq = 0;
  bool operator==(const RecordView&) const = default;
};

RecordView view(const terminal::History& h) {
  const auto r = h.Record(kID);
  check(r.has_value(), "the loaded record is in the map");
  return {r->clientID, terminal::formatHistoryTime(r->createdAt), terminal::formatHistoryTime(r->updatedAt),
          r->lastSeq};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = historyDir();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/session-" + std::string(kID) + ".json";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  writeFile(path, input);

  auto h = store();
  // The scan path first (every file of the directory), then the named path;
  // both load the same file and must agree on whether it loads.
  auto all = h->Query("fuzz", "", 200);
  auto named = h->Query("fuzz", kID, 200);
  if (!all) {
    check(!named, "scan and named lookup agree");
    check(!h->Append(kID, "fuzz", "x", base::now()), "append to a broken file fails");
    check(static_cast<bool>(h->Flush()), "flush with nothing loaded");
    check(readFile(path) == input, "a file that failed to load is never written over");
    return 0;
  }
  check(named || named.error().is(terminal::ErrNotOwner), "a loaded file only refuses other owners");

  // Take the record over as its owner, write it back, read it afresh.
  std::string owner = view(*h).clientID;
  if (owner.empty()) owner = "fuzz";
  check(static_cast<bool>(h->Append(kID, owner, "x", base::now())), "owner append");
  check(static_cast<bool>(h->Flush()), "flush");
  auto before = h->Query(owner, kID, 200);
  check(static_cast<bool>(before), "query after the write");

  auto fresh = store();
  auto after = fresh->Query(owner, kID, 200);
  check(static_cast<bool>(after), "a written file loads");
  check(sameEntries(*before, *after, owner), "entries survive the round trip");
  check(view(*h) == view(*fresh), "record survives the round trip");
  return 0;
}
