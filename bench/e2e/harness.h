// The end-to-end harness: what every measurement shares.
//
// A run owns one private workspace (files to print, scripts used as session
// programs, sockets, state directories) that is removed at the end. Each
// measurement appends rows to one Report: the plugin's figure, the figure of
// the reference it is held against, their ratio and the target, so that the
// final table reads the same whatever ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/plugin.h"
#include "host/tempdir.h"

namespace e2e {

inline constexpr int64_t kMiB = 1 << 20;

struct Config {
  std::string plugin;       // the tirn-terminal binary
  std::string raw;          // the tirn-e2e-raw helper
  std::string devhost;      // the tirn-devhost command
  std::string outDir;       // where latest.md and bulk.png are written
  std::string chartScript;  // the gnuplot script for bulk.png
  int64_t bulkBytes = 256 * kMiB;
  int bulkRuns = 7;
  int rttSamples = 20000;
  int echoSamples = 3000;
  int startRuns = 30;
  // The bound of any one run; a run that outlasts it is ended and reported.
  std::chrono::seconds runLimit{120};
  std::set<std::string> only;      // sections to run; empty: all
  std::set<std::string> paths;     // bulk paths to run (tirn, raw, script, tmux, sshd, exec); empty: all
  std::set<std::string> contents;  // by-content workloads to run (text, zeros, random); empty: all
  bool wants(const std::string& section) const { return only.empty() || only.contains(section); }
  bool wantsPath(const std::string& path) const { return paths.empty() || paths.contains(path); }
  bool wantsContent(const std::string& c) const { return contents.empty() || contents.contains(c); }
};

// Median, 99th percentile and extremes of a set of samples.
struct Stats {
  double median = 0, p99 = 0, min = 0, max = 0;
  size_t n = 0;
};
Stats summarize(std::vector<double> v);

// One line of the final table.
struct Row {
  std::string section;    // "1 bulk", "2 round trip", ...
  std::string measure;    // what was measured
  std::string tirn;       // the plugin's figure, with its unit
  std::string reference;  // the reference figure and what it is
  std::string ratio;      // tirn / reference, or empty
  std::string target;     // the target, or empty
  std::string verdict;    // "met", "MISSED", or empty
};

// One path of the bulk-output comparison, for the detail table and chart.
struct BulkPath {
  std::string name;
  std::string content;  // what was printed, in the by-content table; empty in the text-only one
  std::string skipped;  // why the path did not run; empty when it did
  std::vector<double> mibps;
  std::vector<double> cpuSecPerGiB;
  std::string note;
};

struct Report {
  std::vector<Row> rows;
  std::vector<BulkPath> bulk;
  std::vector<BulkPath> byContent;
  std::vector<std::string> notes;
  void add(Row r) { rows.push_back(std::move(r)); }
  void note(std::string n) { notes.push_back(std::move(n)); }
};

struct Workspace {
  host::TempDir dir;
  std::string home;  // HOME of the plugin and of the reference shells
  // Writes an executable /bin/sh script and returns its path.
  std::string script(const std::string& name, const std::string& body) const;
  // A file of `bytes` bytes of printable text in 128-byte lines, made once
  // per name. Its output through a terminal is 129/128 as long (CR LF).
  std::string textFile(const std::string& name, int64_t bytes) const;
  // A file of `bytes` random bytes (every value alike, line feeds among
  // them), made once per name.
  std::string randomFile(const std::string& name, int64_t bytes) const;
};

// The environment of the plugin: PATH, HOME, a private state directory,
// plus `extra` ("KEY=VALUE").
std::vector<std::string> pluginEnv(const Workspace& ws, const std::string& stateName,
                                   const std::vector<std::string>& extra = {});
// The environment of a reference shell started on a bare pseudo-terminal,
// matching what the plugin gives its shells.
std::vector<std::string> shellEnv(const Workspace& ws);

// A plugin process after the hello, and the calls the harness makes.
class Tirn {
 public:
  static base::Result<Tirn> start(const Config& cfg, std::vector<std::string> env);
  host::Plugin& plugin() { return p_; }
  pid_t pid() const { return p_.pid(); }
  // terminal.create; returns the session id.
  base::Result<std::string> create(const std::string& shell = "");
  struct Chunk {
    std::string data;
    bool eof = false;
  };
  // terminal.read without a cursor; max 0 leaves max_bytes out.
  base::Result<Chunk> read(const std::string& sid, int64_t max = 0);
  // A whole terminal.read response frame's payload, decoded as a host
  // does it: envelope, result record, base64.
  static base::Result<Chunk> decodeRead(std::string_view payload);
  base::Status write(const std::string& sid, std::string_view bytes);
  base::Status close(const std::string& sid);
  // rss_kb of tirn.ping.
  base::Result<int64_t> rssKB();
  // Reads until the output holds `needle` or `limit` passes; returns all
  // output read.
  base::Result<std::string> readUntil(const std::string& sid, std::string_view needle, std::chrono::milliseconds limit);

 private:
  explicit Tirn(host::Plugin p) : p_(std::move(p)) {}
  base::Result<std::string> callOK(const std::string& method, const std::string& params);
  host::Plugin p_;
};

// Formatting of figures.
std::string fmtNs(double ns);  // "23.4 µs", "1.20 ms"
std::string fmtRatio(double r);
std::string verdict(bool met);

// The sections; each appends its rows and never throws.
void runBulk(const Config& cfg, const Workspace& ws, Report& rep);
void runBulkContent(const Config& cfg, const Workspace& ws, Report& rep);
void runRoundTrip(const Config& cfg, const Workspace& ws, Report& rep);
void runKeystroke(const Config& cfg, const Workspace& ws, Report& rep);
void runMemory(const Config& cfg, const Workspace& ws, Report& rep);
void runStartup(const Config& cfg, const Workspace& ws, Report& rep);
void runAttached(const Config& cfg, const Workspace& ws, Report& rep);

// Prints the table, writes latest.md and bulk.png into cfg.outDir (made
// when missing); false when latest.md could not be written.
bool writeReport(const Config& cfg, const Report& rep, const std::string& runLine);

}  // namespace e2e
