// The redraw against tmux as the reference terminal. Each row of the table
// is some output, shown once directly in a plain tmux pane and once in a
// tirn-devhost session, which is detached and attached again from a new
// pane of the same size: the attached pane must then look as the plain one
// does, cell by cell with colours and attributes (capture-pane -e), in the
// wrapped lines, in its history and in the main screen kept under the
// alternate one, and in every flag tmux keeps for a pane (cursor and its
// visibility, pending wrap, the modes, the scroll region, the title). A row
// may then print more, or type keys, into both: that shows what the redraw
// restored in states no capture shows (the saved cursor, tab stops, the
// character set, pending wrap, insert mode).
//
// Every row has a server of its own (a crash in one row fails that row
// alone) and one tmux server holds every pane; rows run a few at a time.
// TIRN_REDRAW_ROWS=TEXT runs only the rows whose names hold TEXT, and
// TIRN_REDRAW_EXTRA_ROWS=FILE adds the rows of FILE (see readRows), for
// tables kept outside the project.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/tempdir.h"
#include "support/build_paths.h"
#include "support/leftovers.h"
#include "support/programs.h"
#include "support/test_helpers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;

const std::string kDevhost = testsupport::binaryDir() + "/tirn-devhost";

// What the server keeps of what scrolled off, by default: the part of a
// pane's history that a redraw can give back.
constexpr size_t kScrollback = 2000;

struct Row {
  std::string name;
  int cols = 40;
  int rows = 10;
  // Shell commands (sh, in a directory of their own) whose output the row
  // shows.
  std::string output;
  // Keys typed once `ready` shows: tmux key names, "=TEXT" for TEXT as it
  // is, or "?TEXT" to wait until the pane shows TEXT.
  std::vector<std::string> keys;
  // After the reattach: more output, and keys, for both panes.
  std::string then;
  std::vector<std::string> thenKeys;
  // For output that does not end (a program that stays): the text its
  // screen shows once it is drawn.
  std::string ready;
  // A program the row needs; the row is skipped where it is missing.
  std::string needs;
  // The output changes from run to run (a clock, a load): it runs in the
  // plain pane alone, and the session is given what it wrote there.
  bool recorded = false;
};

// A few lines for the pagers and editors.
const char* const kText =
    "printf 'first line\\nsecond line, \\033[1mnot bold in a file\\033[0m\\nthird\\n' > text.txt\n";

// clang-format off
const std::vector<Row> kRows = {
    // Output that hurt the screen model before: parsers, saved state, modes.
    {.name = "csi_with_17_parameters",
     .output = R"(printf 'a\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mbold\033[0m\n\033[;;;;;;;;;;;;;;;;2 2;after\n')"},
    {.name = "restore_cursor_never_saved", .output = R"(printf 'ab\0338'; echo visible-text)",
     .then = R"(printf 'more')"},
    {.name = "leave_alternate_never_entered", .output = R"(printf 'ab\033[?1049l'; echo visible-text)"},
    {.name = "origin_mode_without_region", .output = R"(printf 'one\ntwo\n\033[?6hhome\033[4;3Hx')",
     .then = R"(printf '\033[2;2Hy')"},
    {.name = "invalid_region_under_origin_mode", .output = R"(printf '\033[6;3r\033[?6h\033[2;2Hx')",
     .then = R"(printf '\033[4;4Hy\n\n\n\n\n\n\n\nz')"},
    {.name = "pending_wrap_at_12_columns", .cols = 12, .rows = 5, .output = R"(printf abcdefghijkl)",
     .then = R"(printf XY)"},
    {.name = "reverse_video_screen", .output = R"(printf '\033[?5hreverse screen\n')"},
    {.name = "saved_cursor_and_pen", .output = R"(printf 'abc\033[31;1m\0337\033[0m\033[5;5Hxyz')",
     .then = R"(printf '\0338red')"},
    {.name = "sgr_dim_conceal_overline", .output = R"(printf '\033[2mdim\033[0m \033[8mhidden\033[0m \033[53mover\033[0m\n')"},
    {.name = "underline_colour_semicolons",
     .output = R"(printf '\033[4;58;5;196mX\033[0m \033[4;58;2;1;3;7mY\033[0m \033[4;58;2;0;200;100;1mZ\033[0m\n')"},
    {.name = "underline_styles_colons",
     .output = R"(printf '\033[4:1ms\033[4:2md\033[4:3mc\033[4:4mo\033[4:5mh\033[4:0mn \033[4:3;58:2::10:20:30mZ\033[59mW\033[0m\n')"},
    {.name = "title_with_c1_controls", .output = R"(printf '\033]2;ti\302\233tle\007x')"},
    {.name = "title_with_c0_controls", .output = R"(printf '\033]0;a\001title\033\\x')"},
    {.name = "clear_after_53_lines", .output = R"(seq 53; printf '\033[H\033[2J\033[3J'; echo after-clear)"},
    {.name = "soft_wrap", .cols = 20, .rows = 6,
     .output = R"(echo 0123456789abcdefghijklmnopqrstuvwxyz; printf '%s' 0123456789abcdefghij; echo; echo end)"},
    {.name = "zwj_emoji_in_a_prompt",
     .output = R"(printf '\360\237\221\250\342\200\215\360\237\222\273 ~ $ ')", .then = R"(printf typed)"},
    {.name = "tab_stops", .output = R"(printf '\033[3g\033[5G\033H\033[13G\033H\r\tA\tB\n')",
     .then = R"(printf '\tC\tD\033[2g\r\tE')"},
    {.name = "g0_line_drawing", .output = R"(printf '\033(0lqqk\nx  x\nmqqj\033(B\n\033(0lq')",
     .then = R"(printf 'qqk')"},

    // Attributes and colours.
    {.name = "sgr_every_kind", .cols = 60,
     .output = R"(printf '\033[1mbold\033[22m \033[2mdim\033[22m \033[3mitalic\033[23m \033[4mline\033[24m \033[21mdouble\033[24m \033[5mblink\033[25m \033[7mreverse\033[27m \033[8mhidden\033[28m \033[9mstrike\033[29m \033[53mover\033[55m\n\033[1;2;3;4;5;7;9;53mall\033[0m plain\n')"},
    {.name = "colours_16", .cols = 80,
     .output = R"(for c in 30 31 32 33 34 35 36 37 90 91 92 93 94 95 96 97; do printf '\033[%sm%s' $c $c; done; printf '\033[39m\n'; for c in 40 41 42 43 44 45 46 47 100 101 102 103 104 105 106 107; do printf '\033[%sm%s' $c $c; done; printf '\033[0m\n')"},
    {.name = "colours_256", .cols = 64, .rows = 12,
     .output = R"(i=0; while [ $i -lt 256 ]; do printf '\033[38;5;%dm#\033[48;5;%dm \033[0m' $i $((255-i)); i=$((i+1)); done; echo)"},
    {.name = "true_colour", .cols = 60,
     .output = R"(for r in 0 64 128 255; do printf '\033[38;2;%d;100;200m\033[48;2;10;%d;30mrgb ' $r $r; done; printf '\033[0m\n\033[38:2::1:2:3mcolon\033[48:2::250:0:5m bg\033[58:5:40;4m ul\033[0m\n')"},

    // Wide and combining characters.
    {.name = "cjk_at_the_right_margin", .cols = 11, .rows = 5,
     .output = R"(printf 'abcdefghij\344\270\255x\n\344\270\255\346\226\207\345\255\227\347\254\246\344\270\262\345\245\275\n')"},
    {.name = "emoji_at_the_right_margin", .cols = 10, .rows = 5,
     .output = R"(printf '123456789\360\237\230\200x\n12345678\360\237\230\200')", .then = R"(printf y)"},
    {.name = "combining_marks",
     .output = R"(printf 'e\314\201 a\314\200\314\201 n\314\203 \344\270\255\314\201 end\n')"},

    // Regions, saved cursors, wrap, insert.
    {.name = "scroll_region_with_origin_mode",
     .output = R"(seq 10; printf '\033[3;6r\033[?6h\033[1;1Htop\033[10;1Hbottom\n\n\nlast')",
     .then = R"(printf '\033[1;1H>\n\n\n\n\n\nend')"},
    {.name = "decsc_decrc_per_screen",
     .output = R"(printf 'main\033[3;7H\0337\033[?1049h\033[5;2H\0337alt\033[8;8H')",
     .then = R"(printf '\0338A\033[?1049l\0338M')"},
    {.name = "alternate_screen_1049_over_the_main", .output = R"(seq 4; printf '\033[2;3H\033[?1049halt text\033[6;6H')",
     .then = R"(printf '\033[?1049lX')"},
    {.name = "alternate_screen_47_and_1047", .output = R"(printf 'main\n\033[?47halt47\033[?47l\033[?1047halt1047')",
     .then = R"(printf '\033[?1047lZ')"},
    {.name = "autowrap_off", .cols = 20, .rows = 5,
     .output = R"(printf '\033[?7labcdefghijklmnopqrstuvwxyz\n')", .then = R"(printf 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')"},
    {.name = "insert_mode", .output = R"(printf 'abcdef\r\033[4hXY')", .then = R"(printf Z)"},
    {.name = "terminal_modes",
     .output = R"(printf '\033[?1h\033=\033[?1002h\033[?1006h\033[?1004h\033[?2004h\033[?25l\033[2 qmodes')"},
    {.name = "mouse_any_event_utf8", .output = R"(printf '\033[?1003h\033[?1005hmouse')"},

    // Programs.
    {.name = "vim", .cols = 60, .rows = 12, .output = std::string(kText) + "exec vim -u NONE -i NONE -N -n text.txt",
     .ready = "second line", .needs = "vim"},
    {.name = "less", .cols = 60, .rows = 12, .output = std::string(kText) + "seq 100 >> text.txt; exec less text.txt",
     .ready = "second line", .needs = "less"},
    {.name = "top", .cols = 100, .rows = 30, .output = "exec top -d 100", .ready = "load average", .needs = "top",
     .recorded = true},
    {.name = "shell_with_a_half_typed_line",
     .output = "exec env PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i",
     .keys = {"=echo half-typed", "Left", "Left", "Left"}, .thenKeys = {"=XY"}, .ready = "$", .needs = "bash"},

    // Scrollback.
    {.name = "scrollback_of_2000_lines", .cols = 80, .rows = 24,
     .output = R"(seq -f 'line %g of the scrollback' 1 2100; printf '\033[1;31mred\033[0m at the end')"},
};
// clang-format on

// Rows from a file: a line "row NAME COLS ROWS" begins each, then lines
// "needs PROGRAM", "ready TEXT", "key KEY" (as keys), "then-key KEY",
// "recorded", "then" (the lines after it are the row's then), and the
// others its output. Lines starting with "#" are comments.
std::vector<Row> readRows(const std::string& path) {
  std::vector<Row> rows;
  std::istringstream in(readFile(path));
  bool inThen = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, rest;
    words >> word;
    std::getline(words >> std::ws, rest);
    if (word == "row") {
      Row r;
      std::istringstream(rest) >> r.name >> r.cols >> r.rows;
      rows.push_back(r);
      inThen = false;
    } else if (line.starts_with("#") || rows.empty()) {
      continue;
    } else if (word == "needs") {
      rows.back().needs = rest;
    } else if (word == "ready") {
      rows.back().ready = rest;
    } else if (word == "key") {
      rows.back().keys.push_back(rest);
    } else if (word == "then-key") {
      rows.back().thenKeys.push_back(rest);
    } else if (word == "recorded") {
      rows.back().recorded = true;
    } else if (word == "then") {
      inThen = true;
    } else {
      (inThen ? rows.back().then : rows.back().output) += line + "\n";
    }
  }
  return rows;
}

// Control bytes made visible, for a diff a person reads.
std::string visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) out += "\\e";
    else if (c < 0x20 && c != '\n') out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// The lines where two snapshots differ, each with its number and the part
// of the snapshot it is in.
std::string lineDiff(const std::string& want, const std::string& got) {
  std::vector<std::string> a, b;
  for (auto [text, lines] : {std::pair{&want, &a}, std::pair{&got, &b}}) {
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) lines->push_back(l);
  }
  std::string out, part = "flags";
  int shown = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) && shown < 24; i++) {
    const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
    if (x.starts_with("@@ ")) part = x.substr(3);
    if (x == y) continue;
    out += fmt::format("  line {} ({})\n    tmux:   {}\n    redraw: {}\n", i + 1, part, visible(x), visible(y));
    shown++;
  }
  return out;
}

// The attributes and colours that tmux's capture-pane -e sets, followed
// through its SGR sequences. tmux writes each as a change from the cell
// before, across lines too, so two captures of the same cells can differ
// in how they get there; the table compares what each cell ends up with.
class Pen {
 public:
  void reset() {
    on_.clear();
    lineDrawing = false;
  }
  // Follows the parameters of one SGR sequence.
  void apply(const std::string& params) {
    std::vector<std::string> p;
    std::istringstream in(params);
    for (std::string v; std::getline(in, v, ';');) p.push_back(v);
    if (p.empty()) p.emplace_back("0");
    for (size_t i = 0; i < p.size(); i++) {
      const std::string& v = p[i];
      const int n = v.empty() ? 0 : static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
      if (n == 38 || n == 48 || n == 58) {
        // 38;5;N or 38;2;R;G;B, or one parameter with colons.
        const size_t more = v.contains(':') ? 0 : (i + 1 < p.size() && p[i + 1] == "5" ? 2 : 4);
        std::string colour = v;
        for (size_t k = 1; k <= more && i + k < p.size(); k++) colour += ";" + p[i + k];
        on_[kColours[(n - 38) / 10]] = colour;
        i += more;
      } else if (v.contains(':')) {
        set(v.starts_with("4:") ? "4" : v, v != "4:0", v);
      } else if (n == 0) {
        on_.clear();
      } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
        on_["fg"] = v;
      } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
        on_["bg"] = v;
      } else if (n == 39 || n == 49 || n == 59) {
        on_.erase(kColours[(n - 39) / 10]);
      } else if (n == 22) {
        on_.erase("1");
        on_.erase("2");
      } else if (n == 24) {
        on_.erase("4");
        on_.erase("21");
      } else if (n >= 23 && n <= 29) {
        on_.erase(std::to_string(n - 20));
      } else if (n == 55) {
        on_.erase("53");
      } else {
        on_[v] = v;
      }
    }
  }
  // All of it, in one fixed order.
  std::string text() const {
    std::string out;
    for (const auto& [k, v] : on_) out += (out.empty() ? "" : ";") + v;
    return out;
  }
  // What of it shows on a blank: the background, and the foreground only
  // through reverse video or a line.
  std::string blankText() const {
    std::string out;
    const bool more = blanksShowMore();
    for (const auto& [k, v] : on_)
      if (k == "bg" || std::ranges::find(kShownOnBlanks, k) != std::end(kShownOnBlanks) ||
          (more && (k == "fg" || k == "ul" || k == "1" || k == "2")))
        out += (out.empty() ? "" : ";") + v;
    return out;
  }
  // Shift out (SO) and in (SI): cells of the line-drawing set, which
  // tmux's capture writes as their letters between the two.
  bool lineDrawing = false;
  // Whether a blank shows at all: only by its background, reverse video
  // and its lines (under, through, over); and by more than its background.
  bool blanksShow() const { return on_.contains("bg") || blanksShowMore(); }
  bool blanksShowMore() const {
    return std::ranges::any_of(kShownOnBlanks, [&](const char* a) { return on_.contains(a); });
  }

 private:
  void set(const std::string& key, bool on, const std::string& value) {
    if (on) on_[key] = value;
    else on_.erase(key);
  }
  static constexpr const char* kColours[] = {"fg", "bg", "ul"};
  static constexpr const char* kShownOnBlanks[] = {"7", "4", "21", "9", "53"};
  std::map<std::string, std::string> on_;
};

// The character that DEC's special graphics set draws for `c` (ctlseqs'
// table of the VT100 line-drawing set); `c` itself outside the set.
std::string lineDrawingGlyph(char c) {
  static const char* const kGlyphs[] = {"◆", "▒", "␉", "␌", "␍", "␊", "°", "±", "␤", "␋", "┘", "┐", "┌", "└", "┼", "⎺",
                                        "⎻", "─", "⎼", "⎽", "├", "┤", "┴", "┬", "│", "≤", "≥", "π", "≠", "£", "·"};
  if (c == '_') return " ";
  if (c >= '`' && c <= '~') return kGlyphs[c - '`'];
  return std::string(1, c);
}

// A line of capture-pane -e as its cells' text, each run of cells of one
// pen behind "{pen}": the same cells read the same whatever SGR sequences
// tmux chose to get there. A blank written and a cell never written look
// alike, and tmux tells them apart only by the trailing spaces that -N
// keeps; nor does it show the background of cells a program cleared, so
// trailing blanks that show nothing but their background are dropped.
std::string canonicalLine(const std::string& line, Pen& pen) {
  std::vector<std::pair<std::string, std::string>> runs;  // pen, text
  for (size_t at = 0; at < line.size();) {
    if (line.compare(at, 2, "\x1b[") == 0) {
      const size_t end = line.find_first_not_of("0123456789;:", at + 2);
      if (end != std::string::npos && line[end] == 'm') {
        pen.apply(line.substr(at + 2, end - at - 2));
        at = end + 1;
        continue;
      }
    }
    if (line[at] == '\x0e' || line[at] == '\x0f') {
      pen.lineDrawing = line[at++] == '\x0e';
      continue;
    }
    std::string cell(1, line[at++]);
    if (pen.lineDrawing) cell = lineDrawingGlyph(cell[0]);
    // A blank that shows nothing looks the same under any pen.
    const bool blank = cell == " ", bare = blank && !pen.blanksShow();
    const std::string now = blank ? pen.blankText() : pen.text();
    if (runs.empty() || runs.back().first != now) runs.emplace_back(now, "");
    runs.back().second += bare ? std::string(1, '\0') : blank && !pen.blanksShowMore() ? std::string(1, '\1') : cell;
  }
  while (!runs.empty()) {
    std::string& t = runs.back().second;
    t.erase(t.find_last_not_of(std::string_view("\0\1", 2)) + 1);
    if (!t.empty()) break;
    runs.pop_back();
  }
  std::string out;
  for (const auto& [p, t] : runs) out += (p.empty() ? "" : "{" + p + "}") + t;
  std::ranges::replace(out, '\0', ' ');
  std::ranges::replace(out, '\1', ' ');
  return out;
}

// Every capture of `snapshot` in the form of canonicalLine.
std::string canonical(const std::string& snapshot) {
  std::string out;
  Pen pen;
  std::istringstream in(snapshot);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("@@ ")) pen.reset();
    out += canonicalLine(line, pen) + "\n";
  }
  return out;
}

// The tmux server of the table, with one session (and so one pane) for
// each pane of every row, sized as its row.
class Tmux {
 public:
  Tmux(const host::TempDir& dir, std::string tmux) : dir_(dir), tmux_(std::move(tmux)), sock_(dir.file("tmux.sock")) {}

  testsupport::Ran cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "-S", sock_, "-f", "/dev/null"});
    return testsupport::run(dir_, tmux_, args, {"TERM=xterm", "LC_ALL=C.UTF-8"});
  }
  // A long history, so that tmux drops nothing a row's comparison looks
  // at; a pane whose program ended stays, with its last words.
  bool start() {
    return cmd({"new-session", "-d", "-s", "keep", "exec cat", ";", "set", "-g", "history-limit", "10000", ";", "set",
                "-g", "remain-on-exit", "on"})
               .status == 0;
  }
  void stop() { cmd({"kill-server"}); }
  bool open(const std::string& pane, int cols, int rows, const std::string& command) {
    return cmd({"new-session", "-d", "-s", pane, "-x", std::to_string(cols), "-y", std::to_string(rows), command})
               .status == 0;
  }
  bool ended(const std::string& pane) { return cmd({"display", "-p", "-t", pane, "#{pane_dead}"}).out == "1\n"; }
  void keys(const std::string& pane, const std::string& key) {
    if (key.starts_with("=")) cmd({"send-keys", "-t", pane, "-l", "--", key.substr(1)});
    else cmd({"send-keys", "-t", pane, key});
  }

  // Everything the table compares of a pane, in one call: the flags a line
  // each, the screen, its lines joined where they wrapped, the main screen
  // under the alternate one, and the last kScrollback lines of history.
  // An attach's own notice is no part of what it shows.
  std::string snapshot(const std::string& pane) {
    static const char* const kFlags[] = {
        "alternate_on",        "alternate_saved_x", "alternate_saved_y",  "cursor_x",       "cursor_y",
        "cursor_flag",         "insert_flag",       "wrap_flag",          "origin_flag",    "scroll_region_upper",
        "scroll_region_lower", "keypad_flag",       "keypad_cursor_flag", "mouse_any_flag", "mouse_standard_flag",
        "mouse_button_flag",   "mouse_all_flag",    "mouse_utf8_flag",    "mouse_sgr_flag", "pane_title",
        "pane_dead",           "history_size"};
    std::vector<std::string> args;
    for (const char* f : kFlags)
      args.insert(args.end(), {"display", "-p", "-t", pane, fmt::format("{}=#{{{}}}", f, f), ";"});
    args.insert(args.end(), {"display",
                             "-p",
                             "@@ screen",
                             ";",
                             "capture-pane",
                             "-p",
                             "-e",
                             "-N",
                             "-t",
                             pane,
                             ";",
                             "display",
                             "-p",
                             "@@ joined",
                             ";",
                             "capture-pane",
                             "-p",
                             "-e",
                             "-J",
                             "-t",
                             pane,
                             ";",
                             "display",
                             "-p",
                             "@@ main under the alternate",
                             ";",
                             "capture-pane",
                             "-p",
                             "-e",
                             "-N",
                             "-a",
                             "-q",
                             "-t",
                             pane,
                             ";",
                             "display",
                             "-p",
                             "@@ history",
                             ";",
                             "capture-pane",
                             "-p",
                             "-e",
                             "-J",
                             "-S",
                             "-",
                             "-E",
                             "-1",
                             "-t",
                             pane});
    return canonical(withoutNotice(cmd(args).out));
  }

 private:
  // The history's lines without the attach notice, its last kScrollback
  // lines, and none at all when tmux has none (it shows the first line of
  // the screen then); the history's size is left out, as the notice adds
  // to it, and so is the alternate screen's saved cursor on the main one.
  static std::string withoutNotice(const std::string& out) {
    const size_t at = out.find("\n@@ history\n");
    if (at == std::string::npos) return out;
    std::string head = out.substr(0, at + 1);
    // The cursor saved on entering the alternate screen is tmux's to keep
    // until it is back on the main one; past that it is stale.
    if (head.contains("alternate_on=0\n"))
      for (const char* f : {"alternate_saved_x=", "alternate_saved_y="})
        if (const size_t l = head.find(f); l != std::string::npos) head.erase(l, head.find('\n', l) + 1 - l);
    const size_t size = head.find("history_size=");
    const bool none = size != std::string::npos && head.compare(size, 15, "history_size=0\n") == 0;
    if (size != std::string::npos) head.erase(size, head.find('\n', size) + 1 - size);
    std::vector<std::string> lines;
    std::istringstream in(out.substr(at + 12));
    for (std::string l; !none && std::getline(in, l);)
      if (!l.contains("tirn-devhost: attached to ")) lines.push_back(l);
    if (lines.size() > kScrollback) lines.erase(lines.begin(), lines.end() - kScrollback);
    std::string text = head + "@@ history\n";
    for (const auto& l : lines) text += l + "\n";
    return text;
  }

  const host::TempDir& dir_;
  std::string tmux_;
  std::string sock_;
};

// A pane's text without the lines of tirn-devhost's own notices, which
// the session's first output may overwrite in part.
std::string withoutBanner(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.contains("tirn-devhost: ") && !l.contains("s lists the sessions")) out += l + "\n";
  return out;
}

// One row's run: its panes (plain, the session's first client, the
// reattached one), its server, and what it found.
class RowRun {
 public:
  RowRun(Tmux& tmux, const host::TempDir& dir, const Row& row, int index)
      : tmux_(tmux), row_(row), dir_(dir.file(fmt::format("row{}", index))), prefix_(fmt::format("r{}", index)) {}

  // How the row differs from tmux, nothing when it does not; `skipped`
  // says why a row did not run.
  std::optional<std::string> run(std::string& skipped) {
    if (!row_.needs.empty() && testsupport::findProgram(row_.needs).empty()) {
      skipped = row_.needs + " is not installed";
      return std::nullopt;
    }
    if (!prepare()) return "could not prepare the row's directory " + dir_;
    testsupport::DevhostScope scope(kDevhost, dir_, dir_ + "/run");
    auto found = stages();
    for (const char* role : {"plain", "first", "attached"}) tmux_.cmd({"kill-session", "-t", pane(role)});
    scope.end();
    // The server's standard error is its log: a sanitizer's report lands
    // there.
    const std::string log = readFile(file("state/server.log"));
    if (log.contains("Sanitizer") || log.contains("runtime error:"))
      found = found.value_or("") + "\nthe server's log has a sanitizer's report:\n" + log;
    return found;
  }

 private:
  std::string pane(const std::string& role) const { return prefix_ + "-" + role; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  bool exists(const std::string& name) const { return ::access(file(name).c_str(), F_OK) == 0; }
  void touch(const std::string& name) const { std::ofstream(file(name)) << ""; }

  // The row's script, `row.sh SIDE` for the plain pane and the session alike,
  // and the session's shell, which runs it.
  bool prepare() {
    for (const char* d : {"", "/run", "/state", "/home"})
      if (::mkdir((dir_ + d).c_str(), 0700) != 0) return false;
    // Each side makes the row's files anew in "work", at the same path
    // (a program may show it): the plain pane first, then the session, once
    // the plain pane's "work" has been moved away.
    std::string script = fmt::format(
        "export TERM=xterm-256color LC_ALL=C.UTF-8\n"
        "side=$1 row={}\n"
        "wait_for() {{ while [ ! -e \"$row/$1\" ]; do sleep 0.01; done; }}\n"
        "if [ $side = session ]; then wait_for go.first; fi\n"
        "mkdir work && cd work\n",
        dir_);
    if (row_.recorded)
      script += "if [ $side = session ]; then cat \"$row/recording\"; exec cat >/dev/null; fi\nwait_for piped\n";
    script += row_.output + "\ntouch \"$row/shown.$side\"\n";
    if (!row_.then.empty()) script += "wait_for go.$side\n" + row_.then + "\ntouch \"$row/done.$side\"\n";
    script += "exec cat >/dev/null\n";
    std::ofstream(file("row.sh")) << script;
    std::ofstream(file("shell"))
        << "#!/bin/sh\necho \"$TIRN_TERMINAL_SESSION\" > session-id\nexec sh ./row.sh session\n";
    return ::chmod(file("shell").c_str(), 0755) == 0;
  }

  std::string devhostCommand(const std::string& args) const {
    return fmt::format(
        "cd {0} && exec env -u TIRN_DEVHOST -u TIRN_DEVHOST_ESCAPE XDG_RUNTIME_DIR={0}/run HOME={0}/home {1} "
        "--state {0}/state {2}",
        dir_, kDevhost, args);
  }

  // The plain pane and the session's first client show the output; the
  // client detaches and a new pane attaches; then more output or keys for
  // both. The first difference from the plain pane, if any.
  std::optional<std::string> stages() {
    if (!tmux_.open(pane("plain"), row_.cols, row_.rows, "cd " + dir_ + " && exec sh ./row.sh plain") ||
        !tmux_.open(pane("first"), row_.cols, row_.rows,
                    devhostCommand("--set TIRN_TERMINAL_SHELL=" + file("shell") + " new"))) {
      return "tmux could not open the row's panes";
    }
    if (row_.recorded) {
      tmux_.cmd({"pipe-pane", "-O", "-t", pane("plain"), "cat > " + file("recording")});
      touch("piped");
    }
    auto plain = shown(pane("plain"), "plain");
    if (!plain) return "the plain pane did not settle:\n" + tmux_.snapshot(pane("plain"));
    if (::rename(file("work").c_str(), file("work.plain").c_str()) != 0) return "the plain pane made no work directory";
    touch("go.first");
    if (!shown(pane("first"), "session"))
      return "the session's first pane did not settle:\n" + tmux_.snapshot(pane("first"));
    // Ctrl-] d: the first client goes, the session stays.
    tmux_.cmd({"send-keys", "-t", pane("first"), "-H", "1d", "64"});
    if (!testsupport::eventually([&] { return tmux_.ended(pane("first")); }, 20s))
      return "the first client did not detach";
    const std::string id = readFile(file("session-id"));
    if (!tmux_.open(pane("attached"), row_.cols, row_.rows, devhostCommand("attach " + id.substr(0, id.find('\n')))))
      return "tmux could not open the pane to attach from";
    if (auto diff = becomes(pane("attached"), *plain)) return "after the reattach:\n" + *diff;

    if (row_.then.empty() && row_.thenKeys.empty()) return std::nullopt;
    touch("go.plain");
    touch("go.session");
    for (const auto& k : row_.thenKeys) {
      tmux_.keys(pane("plain"), k);
      tmux_.keys(pane("attached"), k);
    }
    plain = settle(pane("plain"), [&] { return row_.then.empty() || exists("done.plain"); });
    if (!plain) return "the plain pane did not settle after the reattach";
    if (auto diff = becomes(pane("attached"), *plain)) return "with more output after the reattach:\n" + *diff;
    return std::nullopt;
  }

  // The snapshot of `p` once its side has shown the row's output (and
  // typed its keys).
  std::optional<std::string> shown(const std::string& p, const std::string& side) {
    if (!row_.keys.empty() || !row_.ready.empty()) {
      if (!showsText(p, row_.ready)) return std::nullopt;
      for (const auto& k : row_.keys)
        if (!k.starts_with("?")) tmux_.keys(p, k);
        else if (!showsText(p, k.substr(1))) return std::nullopt;
      return settle(p, [] { return true; });
    }
    return settle(p, [&] { return exists("shown." + side); });
  }

  bool showsText(const std::string& p, const std::string& text) {
    return testsupport::eventually(
        [&] {
          return withoutBanner(tmux_.cmd({"capture-pane", "-p", "-J", "-t", p}).out).contains(text);
        },
        20s);
  }

  // Polls `p` until `done` holds and its snapshot stays the same three
  // times running.
  std::optional<std::string> settle(const std::string& p, const std::function<bool()>& done) {
    std::string last;
    int same = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) {
        std::string now = tmux_.snapshot(p);
        same = now == last ? same + 1 : 0;
        if (same == 2) return now;
        last = std::move(now);
      }
      std::this_thread::sleep_for(40ms);
    }
    return std::nullopt;
  }

  // Polls `p` until its snapshot is `want` twice running; the lines that
  // differ when it stood still for three seconds without being so (a busy
  // machine may take a while to attach and draw).
  std::optional<std::string> becomes(const std::string& p, const std::string& want) {
    std::string last;
    int equal = 0;
    auto changed = std::chrono::steady_clock::now();
    const auto end = changed + 20s;
    for (;;) {
      std::string now = tmux_.snapshot(p);
      const auto t = std::chrono::steady_clock::now();
      equal = now == want ? equal + 1 : 0;
      if (equal == 2) return std::nullopt;
      if (now != last) changed = t;
      if (t - changed > 3s || t > end) return lineDiff(want, now);
      last = std::move(now);
      std::this_thread::sleep_for(40ms);
    }
  }

  Tmux& tmux_;
  const Row& row_;
  std::string dir_;
  std::string prefix_;
};

TEST(RedrawReference, EveryRowLooksAsInTmux) {
  const std::string tmuxPath = testsupport::findProgram("tmux");
  if (tmuxPath.empty()) GTEST_SKIP() << "tmux is not installed";
  auto d = host::TempDir::create("tirn-redraw-");
  ASSERT_TRUE(d);
  // Declared after the directory: it ends what still runs before the
  // directory goes.
  testsupport::DevhostScope leftovers(kDevhost, d->path(), d->file("none"));
  Tmux tmux(*d, tmuxPath);
  ASSERT_TRUE(tmux.start());

  std::vector<Row> rows = kRows;
  if (const char* extra = std::getenv("TIRN_REDRAW_EXTRA_ROWS")) {
    const auto more = readRows(extra);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  if (const char* only = std::getenv("TIRN_REDRAW_ROWS"))
    std::erase_if(rows, [&](const Row& r) { return !r.name.contains(only); });

  struct Outcome {
    std::optional<std::string> found;
    std::string skipped;
  };
  std::vector<Outcome> outcomes(rows.size());
  std::atomic<size_t> next = 0;
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 4u, 12u);
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (unsigned w = 0; w < n; w++)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < rows.size();)
        outcomes[i].found = RowRun(tmux, *d, rows[i], static_cast<int>(i)).run(outcomes[i].skipped);
    });
  for (auto& w : workers) w.join();
  tmux.stop();

  size_t same = 0, skipped = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    if (!outcomes[i].skipped.empty()) {
      skipped++;
      std::cout << "[ SKIPPED  ] row " << rows[i].name << ": " << outcomes[i].skipped << "\n";
    } else if (!outcomes[i].found) {
      same++;
    } else {
      ADD_FAILURE() << "row " << rows[i].name << " differs from tmux " << *outcomes[i].found;
    }
  }
  std::cout << same << " of " << rows.size() - skipped << " rows as in tmux (" << skipped << " skipped)\n";
}

}  // namespace
