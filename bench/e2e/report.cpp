// The harness's output: one summary table (printed and written to
// latest.md), the per-path bulk detail, the machine it ran on, and a PNG
// chart of the bulk throughputs drawn by gnuplot when it is installed.
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/child.h"
#include "e2e/harness.h"

namespace e2e {
namespace {

std::string firstMatch(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "unknown";
}

std::string machineLine() {
  utsname u{};
  ::uname(&u);
  return fmt::format("{} cores ({} online), {}, {} memory, Linux {} {}", std::thread::hardware_concurrency(),
                     ::sysconf(_SC_NPROCESSORS_ONLN), firstMatch("/proc/cpuinfo", "model name"),
                     firstMatch("/proc/meminfo", "MemTotal"), u.release, u.machine);
}

std::string cell(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

std::string summaryTable(const Report& rep) {
  std::string t = "| part | measurement | tirn | reference | ratio | target | verdict |\n";
  t += "|---|---|---|---|---|---|---|\n";
  for (const Row& r : rep.rows)
    t += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", cell(r.section), cell(r.measure), cell(r.tirn),
                     cell(r.reference), cell(r.ratio), cell(r.target), cell(r.verdict));
  return t;
}

std::string bulkTable(const Report& rep) {
  std::string t = "| path | MiB/s median | MiB/s min–max | CPU s/GiB of the serving process | runs | note |\n";
  t += "|---|---|---|---|---|---|\n";
  for (const BulkPath& p : rep.bulk) {
    if (!p.skipped.empty()) {
      t += fmt::format("| {} | skipped | | | 0 | {} |\n", cell(p.name), cell(p.skipped));
      continue;
    }
    const Stats s = summarize(p.mibps), c = summarize(p.cpuSecPerGiB);
    if (s.n == 0) {
      t += fmt::format("| {} | failed | | | 0 | {} |\n", cell(p.name), cell(p.note));
      continue;
    }
    t += fmt::format("| {} | {:.0f} | {:.0f}–{:.0f} | {:.2f} | {} | {} |\n", cell(p.name), s.median, s.min, s.max,
                     c.median, s.n, cell(p.note));
  }
  return t;
}

std::string byContentTable(const Report& rep) {
  std::string t =
      "| path | content | MiB/s median | MiB/s min–max | CPU s/GiB of the serving process | runs | note |\n";
  t += "|---|---|---|---|---|---|---|\n";
  for (const BulkPath& p : rep.byContent) {
    const Stats s = summarize(p.mibps), c = summarize(p.cpuSecPerGiB);
    if (!p.skipped.empty())
      t += fmt::format("| {} | {} | skipped | | | 0 | {} |\n", cell(p.name), cell(p.content), cell(p.skipped));
    else if (s.n == 0)
      t += fmt::format("| {} | {} | failed | | | 0 | {} |\n", cell(p.name), cell(p.content), cell(p.note));
    else
      t += fmt::format("| {} | {} | {:.0f} | {:.0f}–{:.0f} | {:.2f} | {} | {} |\n", cell(p.name), cell(p.content),
                       s.median, s.min, s.max, c.median, s.n, cell(p.note));
  }
  return t;
}

// Draws bulk.png; returns what happened, for the notes.
std::string drawChart(const Config& cfg, const Report& rep, const std::string& tmpDir) {
  if (::access("/usr/bin/gnuplot", X_OK) != 0) return "gnuplot is not installed: no chart drawn.";
  const std::string dat = tmpDir + "/bulk.dat";
  {
    std::ofstream out(dat);
    for (const BulkPath& p : rep.bulk) {
      const Stats s = summarize(p.mibps);
      if (s.n == 0) continue;
      const bool ours = p.name.starts_with("tirn");
      out << '"' << p.name << "\" " << s.median << ' ' << s.min << ' ' << s.max << ' ' << (ours ? 1 : 0) << '\n';
    }
  }
  const std::string png = cfg.outDir + "/bulk.png";
  auto st = runQuiet({"/usr/bin/gnuplot", "-e", "datafile='" + dat + "'; outfile='" + png + "'", cfg.chartScript},
                     inheritedEnv(), std::chrono::seconds(30));
  if (!st) return "gnuplot failed: " + st.error().text();
  return "";
}

}  // namespace

bool writeReport(const Config& cfg, const Report& rep, const std::string& runLine) {
  const std::string summary = summaryTable(rep);
  const std::string bulk = bulkTable(rep);
  const std::string byContent = byContentTable(rep);
  fmt::print("\n{}\n", summary);
  if (!rep.bulk.empty()) fmt::print("{}\n", bulk);
  if (!rep.byContent.empty()) fmt::print("{}\n", byContent);
  for (const auto& n : rep.notes) fmt::print("- {}\n", n);

  std::error_code ec;
  std::filesystem::create_directories(cfg.outDir, ec);
  auto tmp = host::TempDir::create("tirn-e2e-chart-");
  std::vector<std::string> notes = rep.notes;
  if (tmp) {
    if (auto chart = drawChart(cfg, rep, tmp->path()); !chart.empty()) notes.push_back(chart);
  }
  const std::string path = cfg.outDir + "/latest.md";
  std::ofstream md(path);
  md << "# End-to-end performance: latest run\n\n"
     << "Machine: " << machineLine() << ".\n\n"
     << "Run: " << runLine << ".\n\n"
     << "Every figure is a median unless it says p99; ratios are tirn ÷ reference. "
     << "The analysis of every missed target is in [notes.md](notes.md).\n\n"
     << "## Summary\n\n"
     << summary << "\n";
  if (!rep.bulk.empty())
    md << "## Bulk output paths\n\n"
       << fmt::format(
              "{} MiB of text printed by cat; tirn is read with terminal.read and max_bytes 1 MiB. Timed from the "
              "first output byte to the last; {} runs per path, interleaved.\n\n",
              cfg.bulkBytes / kMiB, cfg.bulkRuns)
       << bulk << "\n"
       << "![Bulk output throughput](bulk.png)\n\n";
  if (!rep.byContent.empty())
    md << "## Bulk output by content\n\n"
       << fmt::format(
              "{} MiB of text (cat of the bulk section's file), of zeros (head -c from /dev/zero) and of random bytes "
              "(cat of "
              "a file), through each path. Timed from the first output byte to the last; {} runs per path and "
              "content, interleaved. tirn is read with terminal.read, max_bytes 1 MiB, one read in flight; "
              "tirn-devhost exec relays through its per-user server (its own runtime directory) to a pipe the "
              "harness reads. A terminal adds one CR per line feed (text: +1/128; random: +1/256; zeros: none); "
              "exec turns that off and delivers exactly the content.\n\n",
              cfg.bulkBytes / kMiB, cfg.bulkRuns)
       << byContent << "\n";
  if (!notes.empty()) {
    md << "## Notes from the run\n\n";
    for (const auto& n : notes) md << "- " << n << "\n";
  }
  md.close();
  if (!md) {
    fmt::print(stderr, "e2e: could not write {}\n", path);
    return false;
  }
  fmt::print("e2e: wrote {}\n", path);
  return true;
}

}  // namespace e2e
