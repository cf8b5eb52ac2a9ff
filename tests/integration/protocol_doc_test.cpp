// The examples of docs/protocol.md, run against the real plugin, and the
// conformance kit published beside it.
//
// The reference marks each example frame by the info string of its fenced
// block: "json hello" is the plugin's first frame and "json hello-answer"
// the host's reply to it; "json request" is a frame the host sends and
// "json response" the plugin's answer to it; "json history-file" is the
// content of a history file. The exchanges, in document order, are the
// steps of one conversation. docs/protocol-examples.json holds the same
// steps as data, with the rules below, and docs/protocol-schema.json the
// JSON Schema of every terminal method's params and result, derived from
// terminal/wire.h; the first tests require both files to be what the
// reference and the declarations give (TIRN_UPDATE_DOCS=1 rewrites them).
// The replay sends the steps in order to a fresh plugin, with real shells,
// and requires each answer to equal the documented one; the last test makes
// the documented history file through the methods and compares it with the
// one on disk.
//
// Equal means byte for byte, after the documented block is compacted (white
// space outside strings dropped; the file is compared as it stands), apart
// from the values a run decides. Session ids, process ids and the hello's id
// and req_id are numbered by first appearance on each side, so a documented
// value must stand wherever the real one does, and later requests are sent
// with the real values in place of the documented ones. Times (checked for
// their RFC 3339 shape) and the figures of tirn.ping are only shape-checked.
// What a host cannot know in advance is waited for as a host would: a read
// without a cursor ("await" "output") is sent again until the output taken
// reaches the documented cursor, its answers joined into one; a read whose
// answer shows eof ("await" "exit") is sent once the session's shell, by
// the pid its create answered, has ended.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "plugin/methods.h"
#include "support/build_paths.h"
#include "support/plugin_fixture.h"
#include "support/proc_probe.h"
#include "support/terminal_calls.h"
#include "support/test_helpers.h"
#include "support/wire_schema.h"
#include "terminal/wire.h"

namespace {

using testsupport::baseEnv;
using testsupport::callOK;
using testsupport::eventually;
using testsupport::flag;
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

std::string docPath() { return testsupport::sourceDir() + "/docs/protocol.md"; }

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

// Run-dependent values, one kind per pattern, found by one alternation of
// them with a group per kind. A hex run after "t-" or "r-" is taken whole
// and is an id only at its exact length ("length"). The kit carries this
// table, so that its replayers find the same values.
enum Kind { kSession = 1, kHelloID, kHelloReqID, kPID, kFigure, kTime };
struct RunValue {
  const char* name;
  const char* pattern;  // one group: the value
  size_t length;        // the exact length of a value, 0 for any
  bool numbered;        // stands for the same real value wherever it is
};
const RunValue kRunValueKinds[] = {
    {"", "", 0, false},
    {"session", R"re((t-[0-9a-f]{16,}))re", 2 + 16, true},
    {"hello-id", R"re(\b([0-9a-f]{32})\b)re", 0, true},
    {"hello-req-id", R"re((r-[0-9a-f]{8,}))re", 2 + 8, true},
    {"pid", R"re("pid":(\d+))re", 0, true},
    {"n", R"re("(?:uptime_s|goroutines|rss_kb)":(\d+))re", 0, false},
    {"time", R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?(?:Z|[+-]\d\d:\d\d)))re", 0, false},
};

std::string runValuesPattern() {
  std::string all;
  for (int k = kSession; k <= kTime; ++k) all += std::string(k == kSession ? "" : "|") + kRunValueKinds[k].pattern;
  return all;
}
const RE2 kRunValues(runValuesPattern());

bool isWhole(Kind kind, re2::StringPiece value) {
  const size_t length = kRunValueKinds[kind].length;
  return length == 0 || value.size() == length;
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
    const char* name = kRunValueKinds[kind].name;
    if (!kRunValueKinds[kind].numbered) return std::string("<") + name + ">";
    auto& numbers = seen_[side][kind];
    auto [it, added] = numbers.try_emplace(value, numbers.size() + 1);
    std::string token = std::string("<") + name + "#" + std::to_string(it->second) + ">";
    if (added) valueOf_[side][token] = value;
    return token;
  }

  std::string realFor(const std::string& docValue) const {
    for (const auto& [kind, numbers] : seen_[kDoc]) {
      auto n = numbers.find(docValue);
      if (n == numbers.end()) continue;
      const std::string token = std::string("<") + kRunValueKinds[kind].name + "#" + std::to_string(n->second) + ">";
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

using testsupport::readFile;

// One frame of the conversation, as the reference shows it.
struct Step {
  int line = 0;
  std::string kind;   // hello, hello-answer, request, response
  std::string frame;  // compact
  std::string await;  // of a request: "", "output" or "exit"
};

bool fromHost(const std::string& kind) { return kind == "request" || kind == "hello-answer"; }

// What a read request waits for before its answer can be the one shown.
std::string awaitOf(const json::Value& req, const json::Value& answer) {
  if (str(req, "method") != "terminal.read" || member(req, "params").find("cursor")) return "";
  const json::Value* eof = member(answer, "result").find("eof");
  return eof && eof->kind == json::Value::Kind::Bool && eof->boolean ? "exit" : "output";
}

std::vector<Step> conversation(const std::vector<Block>& blocks) {
  std::vector<Step> steps;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (b.kind == "history-file") continue;
    EXPECT_TRUE(fromHost(b.kind) || b.kind == "response" || b.kind == "hello")
        << "line " << b.line << ": unknown block kind " << b.kind;
    Step st{b.line, b.kind, compact(b.text), ""};
    if (b.kind == "request") {
      const bool answered = i + 1 < blocks.size() && blocks[i + 1].kind == "response";
      EXPECT_TRUE(answered) << "line " << b.line << ": a request without a response";
      if (answered) st.await = awaitOf(parse(st.frame), parse(compact(blocks[i + 1].text)));
    }
    if (b.kind == "response") {
      EXPECT_TRUE(i > 0 && blocks[i - 1].kind == "request") << "line " << b.line << ": a response without a request";
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

// ------------------------------------------------------------ the kit

std::string docsPath(const std::string& name) { return testsupport::sourceDir() + "/docs/" + name; }

// The file as it should be, against the file as it is; TIRN_UPDATE_DOCS=1
// writes it instead.
void expectDocFile(const std::string& name, const std::string& want) {
  const std::string path = docsPath(name);
  if (const char* update = std::getenv("TIRN_UPDATE_DOCS"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << want;
    return;
  }
  EXPECT_EQ(readFile(path), want) << "docs/" << name << " is out of date: run the test with TIRN_UPDATE_DOCS=1";
}

constexpr const char* kKitAbout =
    "The example conversation of docs/protocol.md, as data: every frame in the order shown, the plugin's and the "
    "host's. Start the plugin as a host does, with the environment below, TIRN_PLUGIN_SOCK naming your socket and a "
    "fresh, empty state directory; then take the steps in order. A step from the host is sent (with every "
    "run-dependent value already seen in a plugin frame replaced by the real one); a step from the plugin is read "
    "and must equal the frame shown once the run values of both are replaced by tokens: a value of a numbered kind "
    "by its kind and n (session#1), n counting the distinct values of that kind in order of first appearance on "
    "each side, any other by its kind alone. A value matches the first pattern of run_values that finds it, and counts "
    "only when it has the "
    "given length (0: any). Await: \"output\", send the read again, with the same params, until the bytes taken "
    "reach the cursor shown, and compare the answers joined (data concatenated, \"bytes\" summed, the cursor, "
    "replay and eof of the last); \"exit\", before sending, wait until the process of the session's shell (the "
    "pid its terminal.create answered) has ended: gone, or a zombie.";

std::string kitText(const std::vector<Step>& steps) {
  std::string runValues;
  for (int k = kSession; k <= kTime; ++k) {
    const RunValue& v = kRunValueKinds[k];
    runValues += std::string(k == kSession ? "" : ",") + R"({"kind":)" + jsonString(v.name) + R"(,"pattern":)" +
                 jsonString(v.pattern) + R"(,"length":)" + std::to_string(v.length) + R"(,"numbered":)" +
                 (v.numbered ? "true" : "false") + "}";
  }
  std::string list;
  for (const Step& st : steps) {
    list += std::string(list.empty() ? "" : ",") + R"({"line":)" + std::to_string(st.line) + R"(,"from":)" +
            (fromHost(st.kind) ? R"("host")" : R"("plugin")") + R"(,"kind":)" + jsonString(st.kind) + R"(,"frame":)" +
            jsonString(st.frame);
    if (!st.await.empty()) list += R"(,"await":)" + jsonString(st.await);
    list += "}";
  }
  return json::indent(R"({"about":)" + jsonString(kKitAbout) + R"(,"reference":"docs/protocol.md",)" +
                      R"("schema":"docs/protocol-schema.json",)" +
                      R"("environment":{"TIRN_STATE_DIR":"a new, empty directory"},)" + R"("run_values":[)" +
                      runValues + R"(],"steps":[)" + list + "]}");
}

// The schemas of every terminal verb, from the records the plugin reads
// and writes. Params are open (the plugin ignores unknown keys), results
// closed.
template <class Params, class Result>
std::string verbSchemas(std::string_view verb) {
  const std::string v(verb);
  return jsonString(v + ".params") + ":" + testsupport::wireSchema<Params>(false) + "," + jsonString(v + ".result") +
         ":" + testsupport::wireSchema<Result>(true);
}

std::string schemaText() {
  namespace t = terminal;
  const std::vector<std::pair<std::string_view, std::string>> verbs = {
      {"create", verbSchemas<t::CreateParams, t::CreateResult>("create")},
      {"write", verbSchemas<t::WriteParams, t::WriteResult>("write")},
      {"resize", verbSchemas<t::ResizeParams, t::ResizeResult>("resize")},
      {"read", verbSchemas<t::ReadParams, t::ReadResult>("read")},
      {"close", verbSchemas<t::CloseParams, t::CloseResult>("close")},
      {"list", verbSchemas<t::ListParams, t::ListResult>("list")},
      {"attach", verbSchemas<t::AttachParams, t::AttachResult>("attach")},
      {"history", verbSchemas<t::HistoryParams, t::HistoryResult>("history")},
      {"history.clear", verbSchemas<t::HistoryClearParams, t::HistoryClearResult>("history.clear")},
  };
  std::vector<std::string_view> names;
  std::string defs;
  for (const auto& [verb, text] : verbs) {
    names.push_back(verb);
    defs += (defs.empty() ? "" : ",") + text;
  }
  EXPECT_EQ(names, plugin::terminalVerbs()) << "a schema for every verb, in routing order";
  return json::indent(
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"tirn-terminal: the params and result of every terminal method",)"
      R"("description":"Derived from the plugin's wire declarations (src/terminal/wire.h). A definition is named by the verb and \"params\" or \"result\"; the method is the plugin id, \".\" and the verb. Required keys are those a writer always writes; results have no other keys, params may (the plugin ignores them). Ranges and defaults are in docs/protocol.md.",)"
      R"("$defs":{)" +
      defs + "}}");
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

TEST_F(ProtocolDocTest, KitAndSchemaMatchTheReferenceAndTheDeclarations) {
  expectDocFile("protocol-examples.json", kitText(conversation(docBlocks())));
  expectDocFile("protocol-schema.json", schemaText());
}

// ------------------------------------------------------------ the replay

// Sends a live read until the output it took reaches `cursor`, and returns
// its answers joined into one.
base::Result<std::string> readUntilCursor(host::Plugin& p, const std::string& frame, uint64_t cursor) {
  std::string data, last;
  int64_t bytes = 0;
  const bool reached = eventually([&] {
    if (!p.sendFrame(frame)) return true;
    auto got = p.readFrame();
    if (!got) return true;
    last = *got;
    const json::Value answer = parse(last);
    const json::Value& result = member(answer, "result");
    if (result.kind != json::Value::Kind::Object) return true;
    data += base::base64Decode(str(result, "data")).value_or("");
    bytes += num(result, "bytes");
    return num(result, "cursor") >= static_cast<int64_t>(cursor);
  });
  if (!reached || last.empty())
    return base::fail(base::Error::make("the output never reached cursor " + std::to_string(cursor)));
  pluginapi::Response joined;
  auto env = pluginapi::DecodeFrame(last);
  if (!env || !pluginapi::asResponse(*env)) return last;
  joined = *pluginapi::asResponse(*env);
  if (joined.Error) return last;
  const json::Value result = parse(joined.Result.text);
  joined.Result.text =
      json::encode(terminal::ReadResult{json::Base64{data}, bytes, static_cast<uint64_t>(num(result, "cursor")),
                                        flag(result, "replay"), flag(result, "eof")});
  return json::encode(joined);
}

TEST_F(ProtocolDocTest, EveryExampleExchangeMatchesThePlugin) {
  const std::vector<Step> steps = conversation(docBlocks());
  host::Plugin p = startPlugin(baseEnv(state_->path()));
  ASSERT_TRUE(p.accept());
  Placeholders values;
  std::set<std::string> methods;
  std::map<std::string, pid_t> shells;  // real session id -> the pid its create answered
  std::string lastMethod;
  std::optional<std::string> pending;  // the answer an awaited read already got
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(st.line));
    if (!fromHost(st.kind)) {
      std::string got;
      if (pending) {
        got = *pending;
        pending.reset();
      } else {
        auto frame = p.readFrame();
        ASSERT_TRUE(frame) << frame.error().text();
        got = *frame;
      }
      ASSERT_EQ(values.tokenize(got, Placeholders::kReal), values.tokenize(st.frame, Placeholders::kDoc))
          << "the plugin sent\n  " << got << "\nthe reference shows\n  " << st.frame;
      const json::Value answer = parse(got);
      if (st.kind == "hello") {
        // The hello's req_id is derived from its id, on both sides.
        for (const json::Value& hello : {answer, parse(st.frame)})
          EXPECT_EQ(str(hello, "req_id"), "r-" + str(hello, "id").substr(0, 8));
      }
      if (lastMethod == "terminal.create" && member(answer, "result").kind == json::Value::Kind::Object)
        shells[str(member(answer, "result"), "session_id")] = static_cast<pid_t>(num(member(answer, "result"), "pid"));
      continue;
    }
    const std::string frame = values.substitute(st.frame);
    const json::Value req = parse(frame);
    lastMethod = str(req, "method");
    methods.insert(lastMethod);
    if (st.await == "exit") {
      const pid_t pid = shells[str(member(req, "params"), "session_id")];
      ASSERT_GT(pid, 0) << "no create answered this session";
      ASSERT_TRUE(eventually([&] { return !testsupport::alive(pid); })) << "the shell never ended";
    }
    if (st.await == "output") {
      const json::Value shown = parse(steps[i + 1].frame);
      auto joined = readUntilCursor(p, frame, static_cast<uint64_t>(num(member(shown, "result"), "cursor")));
      ASSERT_TRUE(joined) << joined.error().text();
      pending = *joined;
      continue;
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
