// History files: their names, format, atomic replacement and loading, the
// listing the store's one-time scan reads, and the pruning.
//
// Every write replaces the whole file through a temporary ".session-*.tmp"
// file in the same directory (created exclusively, written, synced, set to
// 0600, closed, renamed over the old file), so a reader sees either the old
// file or the new one, and a refused write leaves the old file as it was
// and no temporary file behind. A file that fails to load is never written
// over: its record never reaches the store's map (history.cpp).
//
// The pruning keeps the MaxSessions newest files by modification time; the
// store runs it only when a write creates a new file.
#include "terminal/history_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "terminal/history.h"
#include "terminal/types.h"

namespace terminal {

namespace {

constexpr std::string_view kFilePrefix = "session-";
constexpr std::string_view kFileSuffix = ".json";
constexpr std::string_view kTempPattern = ".session-XXXXXX.tmp";
constexpr int kTempSuffixLen = 4;  // ".tmp"

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One directory entry as the scan and the pruning see it.
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool haveInfo = false;  // modTime could be read
  timespec modTime{};
};

// Whether `name` is "session-*.json"; the id part is left untested.
bool historyFileName(std::string_view name) {
  return name.size() >= kFilePrefix.size() + kFileSuffix.size() && base::startsWith(name, kFilePrefix) &&
         base::endsWith(name, kFileSuffix);
}

std::string_view idOfFileName(std::string_view name) {
  return name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
}

// The entries of `dir` in name order, with their file information when
// `withInfo`; a directory that does not exist has none. Errors are the
// system's, for the caller to put in context.
base::Result<std::vector<DirEntry>> listDir(const std::string& dir, bool withInfo) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<DirEntry>{};
    return base::fail(base::pathError("open", dir, errno));
  }
  base::UniqueDir d(::fdopendir(fd));
  if (!d) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::pathError("fdopendir", dir, e));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return base::fail(base::pathError("readdirent", dir, errno));
      break;
    }
    DirEntry de;
    de.name = ent->d_name;
    if (de.name == "." || de.name == "..") continue;
    de.isDir = ent->d_type == DT_DIR;
    if (withInfo || ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        de.isDir = S_ISDIR(st.st_mode);
        de.haveInfo = true;
        de.modTime = st.st_mtim;
      }
    }
    out.push_back(std::move(de));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The whole content of the regular file `path`; the error keeps the errno
// for ENOENT tests. Something else may stand at a history file's name (a
// FIFO, a device, a directory, a link to one): the open never waits (a FIFO
// without a writer would block a plain open for good; O_NONBLOCK does not
// change reads of a regular file) nor takes a controlling terminal, and
// anything but a regular file is refused before the first read.
base::Result<std::string> readWhole(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(Error::make(fmt::format("read {}: not a regular file", path)));
  return base::readAll(fd.get(), path);
}

Error sysStep(std::string_view step, std::string_view op, std::string_view path, int code) {
  return base::prefix(step, base::pathError(op, path, code));
}

base::Time timeOrZero(std::string_view s) {
  auto t = parseHistoryTime(s);
  return t ? *t : base::Time{};
}

}  // namespace

// ------------------------------------------------------------------ names

base::Status validateHistorySessionID(std::string_view id) {
  bool ok = id.size() == 18 && id.starts_with("t-");
  for (size_t i = 2; ok && i < id.size(); ++i) ok = isLowerHex(id[i]);
  if (!ok) return base::fail(base::wrap(ErrInvalidArgument, "会话 id 形状非法: " + base::quote(id)));
  return {};
}

HistoryFiles::HistoryFiles(const HistoryOptions& opts)
    : dir_(base::trimSpace(opts.Dir)), maxSessions_(opts.MaxSessions) {}

std::string HistoryFiles::path(std::string_view sessionID) const {
  std::string name(kFilePrefix);
  name += sessionID;
  name += kFileSuffix;
  return base::joinPath(dir_, name);
}

// ----------------------------------------------------------------- format

std::string formatHistoryTime(const base::Time& t) { return t.isZero() ? std::string() : base::formatRFC3339(t); }

base::Result<base::Time> parseHistoryTime(std::string_view s) {
  if (s.empty()) return base::Time{};
  return base::parseRFC3339(s);
}

base::Result<std::string> encodeHistoryDoc(int64_t version, std::string_view sessionID, std::string_view clientID,
                                           std::string_view createdAt, std::string_view updatedAt,
                                           std::vector<HistoryEntryDoc> entries) {
  HistorySessionDoc doc;
  doc.Version = version;
  doc.SessionID = std::string(sessionID);
  doc.ClientID = std::string(clientID);
  doc.CreatedAt = std::string(createdAt);
  doc.UpdatedAt = std::string(updatedAt);
  doc.Entries = std::move(entries);
  // json::encode cannot fail on these records (plain strings, integers and
  // booleans), so "序列化命令历史" has no cause to report here.
  return json::indent(json::encode(doc));
}

base::Result<std::string> HistoryFiles::encode(const HistorySession& rec) {
  std::vector<HistoryEntryDoc> docs;
  docs.reserve(rec.entries.size());
  for (const HistoryEntry& e : rec.entries)
    docs.push_back(
        HistoryEntryDoc{e.Seq, formatHistoryTime(e.At), base::base64Encode(e.Data), e.OriginalBytes, e.Truncated});
  return encodeHistoryDoc(kHistoryVersion, rec.sessionID, rec.clientID, formatHistoryTime(rec.createdAt),
                          formatHistoryTime(rec.updatedAt), std::move(docs));
}

// ------------------------------------------------------------------ files

base::Status HistoryFiles::ensureDir() const {
  const std::string& dir = dir_;
  if (dir.empty()) return base::fail(Error::make("命令历史目录为空"));
  if (auto s = base::mkdirAll(base::cleanPath(dir), 0700); !s)
    return base::fail(base::prefix("创建命令历史目录", s.error()));
  // Tightened every time: the directory may have been made by someone else
  // or opened up since the last write.
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(sysStep("收紧命令历史目录权限", "chmod", dir, errno));
  return {};
}

base::Status HistoryFiles::write(std::string_view sessionID, std::string_view content) const {
  const std::string& dir = dir_;
  std::string tmp = base::joinPath(dir, kTempPattern);
  base::UniqueFd fd(::mkostemps(tmp.data(), kTempSuffixLen, O_CLOEXEC));
  if (fd.get() < 0)
    return base::fail(sysStep("创建命令历史临时文件", "open", base::joinPath(dir, ".session-*.tmp"), errno));
  auto abandon = [&](Error err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return base::fail(std::move(err));
  };

  for (size_t off = 0; off < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sysStep("写入命令历史", "write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(sysStep("同步命令历史", "sync", tmp, errno));
  if (::fchmod(fd.get(), 0600) != 0) return abandon(sysStep("设置命令历史权限", "chmod", tmp, errno));
  if (fd.close() != 0) return abandon(sysStep("关闭命令历史临时文件", "close", tmp, errno));

  const std::string target = path(sessionID);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Error sys = Error::sys(errno);
    return abandon(
        base::prefix("落盘命令历史", Error::make(fmt::format("rename {} {}: {}", tmp, target, sys.text()), {sys})));
  }
  return {};
}

base::Status HistoryFiles::remove(std::string_view sessionID) const {
  const std::string file = path(sessionID);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::fail(sysStep("删除命令历史", "remove", file, errno));
  return {};
}

base::Status HistoryFiles::load(HistorySession& rec) const {
  const std::string file = path(rec.sessionID);
  auto content = readWhole(file);
  if (!content) {
    if (content.error().isErrno(ENOENT)) return {};
    return base::fail(base::prefix("读取命令历史", content.error()));
  }
  rec.persisted = true;

  HistorySessionDoc doc;
  if (auto s = json::decode(*content, doc); !s)
    return base::fail(Error::make(fmt::format("解析命令历史 {}: {}", file, s.error().text()), {s.error()}));
  if (doc.Version != kHistoryVersion)
    return base::fail(
        Error::make(fmt::format("命令历史 {} 版本 {} 不受支持（期望 {}）", file, doc.Version, kHistoryVersion)));
  if (doc.SessionID != rec.sessionID)
    return base::fail(
        Error::make(fmt::format("命令历史 {} 的 session_id={} 与文件名不符", file, base::quote(doc.SessionID))));

  rec.clientID = doc.ClientID;
  // A bad record time is not worth losing the history over; a bad entry
  // time is, since the entries' order depends on it.
  rec.createdAt = timeOrZero(doc.CreatedAt);
  rec.updatedAt = timeOrZero(doc.UpdatedAt);
  for (HistoryEntryDoc& d : doc.Entries) {
    auto data = base::base64Decode(d.Data);
    if (!data)
      return base::fail(
          Error::make(fmt::format("命令历史 {} 第 {} 条 data 不是合法 base64: {}", file, d.Seq, data.error().text()),
                      {data.error()}));
    auto at = parseHistoryTime(d.At);
    if (!at)
      return base::fail(
          Error::make(fmt::format("命令历史 {} 第 {} 条时间非法: {}", file, d.Seq, at.error().text()), {at.error()}));
    rec.entries.push_back(
        HistoryEntry{rec.sessionID, rec.clientID, d.Seq, *at, std::move(*data), d.OriginalBytes, d.Truncated});
    rec.lastSeq = d.Seq;
  }
  // Pace the next write from the file's own update time.
  if (!rec.createdAt.isZero() && rec.lastWrite.isZero()) rec.lastWrite = rec.updatedAt;
  return {};
}

// ------------------------------------------------------ listing and pruning

base::Result<std::vector<std::string>> HistoryFiles::sessionIDs() const {
  auto list = listDir(dir_, false);
  if (!list) return base::fail(base::prefix("扫描命令历史目录", list.error()));
  std::vector<std::string> ids;
  for (const DirEntry& ent : *list) {
    if (ent.isDir || !historyFileName(ent.name)) continue;
    const std::string_view id = idOfFileName(ent.name);
    if (validateHistorySessionID(id)) ids.emplace_back(id);
  }
  return ids;
}

base::Status HistoryFiles::prune(const std::function<void(std::string_view id)>& removed) const {
  const std::string& dir = dir_;
  auto list = listDir(dir, true);
  if (!list) return base::fail(base::prefix("扫描命令历史目录", list.error()));
  std::vector<DirEntry> files;
  for (DirEntry& ent : *list)
    if (!ent.isDir && ent.haveInfo && historyFileName(ent.name)) files.push_back(std::move(ent));
  const auto keep = static_cast<size_t>(maxSessions_);
  if (files.size() <= keep) return {};

  std::stable_sort(files.begin(), files.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.modTime.tv_sec != b.modTime.tv_sec) return a.modTime.tv_sec < b.modTime.tv_sec;
    return a.modTime.tv_nsec < b.modTime.tv_nsec;
  });
  for (size_t i = 0; i < files.size() - keep; ++i) {
    const std::string path = base::joinPath(dir, files[i].name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const Error cause = base::pathError("remove", path, errno);
      return base::fail(Error::make(fmt::format("淘汰旧命令历史 {}: {}", files[i].name, cause.text()), {cause}));
    }
    removed(idOfFileName(files[i].name));
  }
  return {};
}

}  // namespace terminal
