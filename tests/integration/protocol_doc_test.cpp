// The examples of docs/protocol.md, run against the real plugin.
//
// The reference marks each example frame by the info string of its fenced
// block: "json hello" is the plugin's first frame and "json hello-answer"
// the host's reply to it; "json request" is a frame the host sends and
// "json response" the plugin's answer to it; "json history-file" is the
// content of a history file. The first test replays every exchange in
// document order through the host side, with real shells, and requires each
// answer to equal the documented one; the second makes the documented file
// through the methods and compares it with the one on disk.
//
// Equal means byte for byte, after the documented block is compacted (white
// space outside strings dropped; the file is compared as it stands), apart
// from the values a run decides. Session ids, process ids and the hello's id
// and req_id are numbered by first appearance on each side, so a documented
// value must stand wherever the real one does, and later requests are sent
// with the real values in place of the documented ones. Times (checked for
// their RFC 3339 shape) and the figures of tirn.ping are only shape-checked.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "plugin/methods.h"
#include "support/plugin_fixture.h"
#include "support/terminal_calls.h"

namespace {

using testsupport::baseEnv;
using testsupport::callOK;
using testsupport::eventually;
using testsupport::jsonString;
using testsupport::num;
using testsupport::startPlugin;
using testsupport::startReady;
using testsupport::str;

struct Block {
  std::string kind;  // what follows "json " in the info string
  std::string text;  // the lines between the fences, each ending in "\n"
  int line = 0;      // of the opening fence, for messages
};

std::string docPath() { return std::string(TIRN_SOURCE_DIR) + "/docs/protocol.md"; }

std::vector<Block> docBlocks() {
  std::ifstream in(docPath());
  EXPECT_TRUE(in) << "cannot read " << docPath();
  std::vector<Block> blocks;
  std::optional<Block> open;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (open) {
      if (line == "```") {
        blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += line + "\n";
      }
    } else if (line.starts_with("```json ")) {
      open = Block{line.substr(8), "", n};
    }
  }
  EXPECT_FALSE(open) << "unclosed block at line " << open->line;
  return blocks;
}

// The JSON text without the white space between its tokens.
std::string compact(std::string_view text) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return out;
}

// Run-dependent values, found by one pattern with a group per kind. A hex
// run after "t-" or "r-" is taken whole and is an id only at its exact
// length (see isWhole).
enum Kind { kSession = 1, kHelloID, kHelloReqID, kPID, kFigure, kTime };
const RE2 kRunValues(R"re((t-[0-9a-f]{16,}))re"
                     R"re(|\b([0-9a-f]{32})\b)re"
                     R"re(|(r-[0-9a-f]{8,}))re"
                     R"re(|"pid":(\d+))re"
                     R"re(|"(?:uptime_s|goroutines|rss_kb)":(\d+))re"
                     R"re(|(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?(?:Z|[+-]\d\d:\d\d)))re");
const char* const kKindNames[] = {"", "session", "hello-id", "hello-req-id", "pid", "n", "time"};

bool isWhole(Kind kind, re2::StringPiece value) {
  if (kind == kSession) return value.size() == 2 + 16;
  if (kind == kHelloReqID) return value.size() == 2 + 8;
  return true;
}

// The text with each run-dependent value replaced by replace(kind, value).
template <class Replace>
std::string replaceRunValues(const std::string& text, Replace replace) {
  constexpr int kGroups = kTime + 1;
  re2::StringPiece m[kGroups];
  std::string out;
  size_t last = 0, from = 0;
  while (kRunValues.Match(text, from, text.size(), RE2::UNANCHORED, m, kGroups)) {
    int kind = kSession;
    while (m[kind].data() == nullptr) ++kind;
    const size_t at = m[kind].data() - text.data();
    from = m[0].data() + m[0].size() - text.data();
    if (!isWhole(static_cast<Kind>(kind), m[kind])) continue;
    out.append(text, last, at - last);
    out += replace(static_cast<Kind>(kind), std::string(m[kind]));
    last = at + m[kind].size();
  }
  out.append(text, last);
  return out;
}

class Placeholders {
 public:
  enum Side { kDoc, kReal };

  // The text with every run-dependent value replaced by its placeholder:
  // "<session#1>" for the first session id this side has shown, and so on.
  std::string tokenize(const std::string& text, Side side) {
    return replaceRunValues(text, [&](Kind kind, const std::string& value) { return placeholder(kind, value, side); });
  }

  // The documented text with the real value in place of each documented
  // one already seen in an answer; other values stay as documented.
  std::string substitute(const std::string& text) const {
    return replaceRunValues(text, [&](Kind, const std::string& value) { return realFor(value); });
  }

 private:
  std::string placeholder(Kind kind, const std::string& value, Side side) {
    if (kind == kFigure || kind == kTime) return std::string("<") + kKindNames[kind] + ">";
    auto& numbers = seen_[side][kind];
    auto [it, added] = numbers.try_emplace(value, numbers.size() + 1);
    std::string token = std::string("<") + kKindNames[kind] + "#" + std::to_string(it->second) + ">";
    if (added) valueOf_[side][token] = value;
    return token;
  }

  std::string realFor(const std::string& docValue) const {
    for (const auto& [kind, numbers] : seen_[kDoc]) {
      auto n = numbers.find(docValue);
      if (n == numbers.end()) continue;
      const std::string token = std::string("<") + kKindNames[kind] + "#" + std::to_string(n->second) + ">";
      auto real = valueOf_[kReal].find(token);
      if (real != valueOf_[kReal].end()) return real->second;
    }
    return docValue;
  }

  std::map<int, std::map<std::string, size_t>> seen_[2];
  std::map<std::string, std::string> valueOf_[2];
};

json::Value parse(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::decode(text, v)) << text;
  return v;
}

const json::Value& member(const json::Value& v, const char* key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  return f ? *f : none;
}

// A read from a cursor serves what earlier reads already took from the
// terminal. Its documented answer assumes that all the output up to the
// cursor it names has been taken, so take it first, with live reads.
void takeOutputUpTo(host::Plugin& p, const json::Value& params, uint64_t cursor) {
  const std::string live = "{\"session_id\":" + jsonString(str(params, "session_id")) +
                           ",\"client_id\":" + jsonString(str(params, "client_id")) + "}";
  EXPECT_TRUE(eventually([&] {
    return num(callOK(p, "terminal.read", live), "cursor") >= static_cast<int64_t>(cursor);
  })) << "the shell's output never reached cursor "
      << cursor;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProtocolDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = host::TempDir::create("tirn-doc-");
    ASSERT_TRUE(d);
    state_.emplace(std::move(*d));
  }
  std::optional<host::TempDir> state_;
};

TEST_F(ProtocolDocTest, EveryExampleExchangeMatchesThePlugin) {
  const std::vector<Block> blocks = docBlocks();
  host::Plugin p = startPlugin(baseEnv(state_->path()));
  ASSERT_TRUE(p.accept());
  Placeholders values;
  std::set<std::string> methods;
  std::string lastMethod;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(b.line));
    if (b.kind == "history-file") continue;
    const bool fromHost = b.kind == "request" || b.kind == "hello-answer";
    const bool fromPlugin = b.kind == "response" || b.kind == "hello";
    ASSERT_TRUE(fromHost || fromPlugin) << "unknown block kind " << b.kind;
    const std::string documented = compact(b.text);
    if (b.kind == "response") {
      ASSERT_TRUE(i > 0 && blocks[i - 1].kind == "request") << "a response without a request";
    }
    if (fromPlugin) {
      auto got = p.readFrame();
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(values.tokenize(*got, Placeholders::kReal), values.tokenize(documented, Placeholders::kDoc))
          << "the plugin sent\n  " << *got << "\nthe reference shows\n  " << documented;
      if (b.kind == "hello") {
        // The hello's req_id is derived from its id, on both sides.
        for (const json::Value& hello : {parse(*got), parse(documented)})
          EXPECT_EQ(str(hello, "req_id"), "r-" + str(hello, "id").substr(0, 8));
      }
      continue;
    }
    const std::string frame = values.substitute(documented);
    if (b.kind == "request") {
      ASSERT_TRUE(i + 1 < blocks.size() && blocks[i + 1].kind == "response") << "a request without a response";
      const json::Value req = parse(frame);
      lastMethod = str(req, "method");
      methods.insert(lastMethod);
      const json::Value& params = member(req, "params");
      const json::Value answer = parse(compact(blocks[i + 1].text));
      const json::Value& cursor = member(member(answer, "result"), "cursor");
      if (lastMethod == "terminal.read" && params.find("cursor") && cursor.kind == json::Value::Kind::Number)
        takeOutputUpTo(p, params, std::stoull(cursor.text));
    }
    ASSERT_TRUE(p.sendFrame(frame));
  }

  // The reference covers every method, and its conversation ends as the
  // plugin does.
  for (const char* m : {"tirn.ping", "tirn.reload", "tirn.shutdown"})
    EXPECT_TRUE(methods.count(m)) << "no example of " << m;
  for (std::string_view verb : plugin::terminalVerbs())
    EXPECT_TRUE(methods.count("terminal." + std::string(verb))) << "no example of terminal." << verb;
  ASSERT_EQ(lastMethod, "tirn.shutdown");
  auto st = p.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, (host::ExitStatus{0, 0})) << p.stderrText();
}

TEST_F(ProtocolDocTest, HistoryFileMatchesWhatTheStoreWrites) {
  std::vector<Block> files;
  for (Block& b : docBlocks())
    if (b.kind == "history-file") files.push_back(std::move(b));
  ASSERT_EQ(files.size(), 1u) << "one example history file";
  const Block& doc = files[0];
  SCOPED_TRACE("docs/protocol.md line " + std::to_string(doc.line));
  const json::Value shown = parse(doc.text);

  // The same input through the methods: a session of the documented
  // client, one write per entry, then a close, which writes the file out.
  host::Plugin p = startReady(baseEnv(state_->path()));
  const std::string client = str(shown, "client_id");
  const std::string id = testsupport::createSession(p, client, "/bin/cat").id;
  const std::string who = "\"session_id\":" + jsonString(id) + ",\"client_id\":" + jsonString(client);
  for (const json::Value& e : member(shown, "entries").items)
    callOK(p, "terminal.write", "{" + who + ",\"data\":" + jsonString(str(e, "data")) + "}");
  callOK(p, "terminal.close", "{" + who + "}");

  const std::string dir = state_->path() + "/history";
  const std::string path = dir + "/session-" + id + ".json";
  const std::string real = readFile(path);
  Placeholders values;
  EXPECT_EQ(values.tokenize(real, Placeholders::kReal), values.tokenize(doc.text, Placeholders::kDoc))
      << "the store wrote\n"
      << real << "the reference shows\n"
      << doc.text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  testsupport::stopCleanly(p);
}

}  // namespace
