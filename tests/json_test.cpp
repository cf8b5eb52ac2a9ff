// links: tirn_base
#include "base/json.h"
#include "support/build_paths.h"
#include "support/test_helpers.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::string Name;
  static constexpr auto jsonFields() { return std::tuple{json::field("name", &Inner::Name)}; }
};

struct Sample {
  std::string Type;
  int32_t Small = 0;
  int64_t Big = 0;
  uint64_t Seq = 0;
  bool Flag = false;
  std::optional<int64_t> Opt;
  json::Raw Params;
  std::vector<std::string> List;
  std::optional<Inner> Child;
  std::string Empty;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Sample::Type),
                      json::field("small", &Sample::Small),
                      json::field("big", &Sample::Big, json::OmitEmpty),
                      json::field("seq", &Sample::Seq),
                      json::field("flag", &Sample::Flag),
                      json::field("opt", &Sample::Opt, json::OmitEmpty),
                      json::field("params", &Sample::Params, json::OmitEmpty),
                      json::field("list", &Sample::List),
                      json::field("child", &Sample::Child, json::OmitEmpty),
                      json::field("empty", &Sample::Empty, json::OmitEmpty)};
  }
};

using testsupport::readFile;

TEST(JsonDecode, FieldsKeysAndNull) {
  Sample s;
  s.Small = 7;
  ASSERT_TRUE(json::decode(R"({"TYPE":"a","type":"b","small":null,"unknown":{"x":[1,2,{}]},)"
                           R"("seq":18446744073709551615,"opt":5,"list":["x","y"],"child":{"NAME":"n"}})",
                           s));
  EXPECT_EQ(s.Type, "b");  // a repeated key assigns again
  EXPECT_EQ(s.Small, 7);   // null leaves the field as it was
  EXPECT_EQ(s.Seq, UINT64_MAX);
  EXPECT_EQ(s.Opt, 5);
  EXPECT_EQ(s.List, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(s.Child);
  EXPECT_EQ(s.Child->Name, "n");
}

TEST(JsonDecode, ExactMatchWinsOverFold) {
  struct Two {
    std::string Lower, Upper;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("key", &Two::Lower), json::field("Key", &Two::Upper)};
    }
  } t;
  ASSERT_TRUE(json::decode(R"({"Key":"U","KEY":"F"})", t));
  EXPECT_EQ(t.Upper, "U");
  EXPECT_EQ(t.Lower, "F");  // no exact match: the first folding field
  Inner i;
  ASSERT_TRUE(json::decode("{\"\xE2\x84\xAAind\":1,\"name\":\"a\"}", i));
  struct K {
    std::string Kind;
    static constexpr auto jsonFields() { return std::tuple{json::field("kind", &K::Kind)}; }
  } k;
  ASSERT_TRUE(json::decode("{\"\xE2\x84\xAAind\":\"kelvin\"}", k));  // KELVIN SIGN folds to k
  EXPECT_EQ(k.Kind, "kelvin");
  struct S {
    std::string Size;
    static constexpr auto jsonFields() { return std::tuple{json::field("size", &S::Size)}; }
  } ls;
  ASSERT_TRUE(json::decode("{\"\xC5\xBFize\":\"long s\"}", ls));  // LONG S folds to s
  EXPECT_EQ(ls.Size, "long s");
}

TEST(JsonDecode, RawKeepsExactText) {
  Sample s;
  ASSERT_TRUE(json::decode(R"({"params":  {"a" : [1, 2.5e3]} })", s));
  EXPECT_EQ(s.Params.text, R"({"a" : [1, 2.5e3]})");
  ASSERT_TRUE(json::decode(R"({"params":null})", s));
  EXPECT_EQ(s.Params.text, "null");
  Sample absent;
  ASSERT_TRUE(json::decode(R"({})", absent));
  EXPECT_TRUE(absent.Params.empty());
}

TEST(JsonDecode, Errors) {
  struct Case {
    const char* text;
    const char* fragment;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"small":"80"})", "cannot unmarshal string"},
      {R"({"small":4.5})", "cannot unmarshal number 4.5"},
      {R"({"small":1e2})", "cannot unmarshal number 1e2"},
      {R"({"small":2147483648})", "cannot unmarshal number 2147483648"},
      {R"({"seq":-1})", "cannot unmarshal number -1"},
      {R"({"type":5})", "cannot unmarshal number into field \"type\""},
      {R"({"list":{}})", "cannot unmarshal object"},
      {R"({"flag":"true"})", "cannot unmarshal string"},
      {R"([1])", "cannot unmarshal array"},
      {R"("x")", "cannot unmarshal string"},
      {R"({"small":"80", "x": tru})", "invalid character"},  // syntax beats type
      {R"({"unknown":[1,,2]})", "invalid character ','"},
      {R"({"a":1} x)", "after top-level value"},
      {R"({"a":"\x"})", "escape"},
      {"{\"a\":\"\x01\"}", "in string literal"},
      {R"({"a":01})", "invalid character '1'"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = json::decode(c.text, s);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << c.text << " -> " << r.error().text();
  }
  Sample s;
  EXPECT_TRUE(json::decode("null", s));
}

// One scanner under every reader: a syntax fault reads the same whether the
// validator meets it, the Value builder, or the record codec in a field it
// decodes (a string, a key, a list item), keeps raw, or ignores.
TEST(JsonDecode, EveryReaderReportsTheSameSyntaxFault) {
  struct Probe {
    std::string A;
    json::Raw R;
    std::vector<std::string> L;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("a", &Probe::A), json::field("r", &Probe::R), json::field("l", &Probe::L)};
    }
  };
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"a":"\x"})", "invalid character 'x' in string escape code (offset 7)"},
      {R"({"r":["\x"]})", "invalid character 'x' in string escape code (offset 8)"},
      {R"({"u":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape (offset 10)"},
      {R"({"l":["ok","\u00"]})", "invalid character '\"' in \\u hexadecimal character escape (offset 16)"},
      {"{\"\x01\":1}", "invalid character 0x01 in string literal (offset 2)"},
      {"{\"a\\\x01\":1}", "invalid character 0x01 in string escape code (offset 4)"},
      {R"({"a":tru})", "invalid character 't' in literal (offset 5)"},
      {R"({"r":nul})", "invalid character 'n' in literal null (offset 5)"},
      {R"({"a":"x" "r":1})", "invalid character '\"' after object key:value pair (offset 9)"},
      {R"({"l":["x" "y"]})", "invalid character '\"' after array element (offset 10)"},
      {R"({"a" 1})", "invalid character '1' looking for ':' (offset 5)"},
      {R"({"a":"x",})", "invalid character '}' looking for beginning of object key string (offset 9)"},
      {R"({"r":[1,]})", "invalid character ']' looking for beginning of value (offset 8)"},
      {R"({"r":-})", "invalid character '}' in numeric literal (offset 6)"},
      {R"({"r":1.e})", "invalid character 'e' after decimal point in numeric literal (offset 7)"},
      {R"({"u":1e+})", "invalid character '}' in exponent of numeric literal (offset 8)"},
      {R"({} x)", "invalid character 'x' after top-level value (offset 3)"},
      {R"({"r":[1)", "unexpected end of JSON input"},
      {R"({"a":"\)", "unexpected end of JSON input"},
      {R"({"l":["\u12)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"r":)" + std::string(10000, '['), "exceeded max depth of 10000 (offset 10004)"},
  };
  for (const auto& c : cases) {
    auto v = json::validate(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
    json::Value tree;
    auto t = json::decode(c.text, tree);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text(), c.error) << c.text;
    Probe p;
    auto r = json::decode(c.text, p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonDecode, StringRepair) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u00e9\n\t\/")", "\xC3\xA9\n\t/"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::decode(c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonDecode, DeepNestingFailsWithoutOverflow) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  Sample s;
  auto r = json::decode("{\"unknown\":" + deep + "}", s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("exceeded max depth"), std::string::npos);
  json::Value v;
  EXPECT_FALSE(json::decode(deep, v));
  const std::string ok = std::string(9999, '[') + std::string(9999, ']');
  EXPECT_TRUE(json::validate(ok));
  EXPECT_TRUE(json::decode(ok, v));
  const std::string over = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(json::validate(over));
}

TEST(JsonEncode, KeyOrderOmitAndEscapes) {
  Sample s;
  s.Type = "a<b>&\"\\\n\r\t\x01\xE2\x80\xA8\xE2\x80\xA9\xFF中";
  s.Seq = 3;
  EXPECT_EQ(
      json::encode(s),
      R"({"type":"a\u003cb\u003e\u0026\"\\\n\r\t\u0001\u2028\u2029\ufffd中","small":0,"seq":3,"flag":false,"list":[]})");
  s.Big = -5;
  s.Opt = 0;
  s.Params.text = R"({"k":1})";
  s.Child = Inner{"c"};
  EXPECT_EQ(
      json::encode(s),
      R"({"type":"a\u003cb\u003e\u0026\"\\\n\r\t\u0001\u2028\u2029\ufffd中","small":0,"big":-5,"seq":3,"flag":false,"opt":0,"params":{"k":1},"list":[],"child":{"name":"c"}})");
}

TEST(JsonEncode, IndentedForm) {
  EXPECT_EQ(json::indent(R"({"version":1,"entries":[],"obj":{},"list":[{"a":"x,:{"},2]})"),
            "{\n  \"version\": 1,\n  \"entries\": [],\n  \"obj\": {},\n  \"list\": [\n    {\n      \"a\": \"x,:{\"\n   "
            " },\n    2\n  ]\n}\n");
}

TEST(JsonValue, RoundTrip) {
  const std::string text = R"({"a":[1,-2.5e3,true,false,null,"s\u003c"],"b":{"c":{}}})";
  json::Value v;
  ASSERT_TRUE(json::decode(text, v));
  EXPECT_EQ(json::encode(v), text);
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->items.size(), 6u);
}

// The conformance corpus: y_ accepted, n_ rejected, i_ fixed here.
TEST(JsonConformance, Corpus) {
  const std::filesystem::path dir = std::filesystem::path(testsupport::testDataDir()) / "jsontestsuite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = readFile(entry.path());
    const base::Status valid = json::validate(text);
    const bool ok = static_cast<bool>(valid);
    json::Value v;
    const base::Status decoded = json::decode(text, v);
    EXPECT_EQ(base::errorOf(valid).text(), base::errorOf(decoded).text()) << name;
    ++seen;
    if (name[0] == 'y') {
      EXPECT_TRUE(ok) << name;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(ok) << name;
    } else {
      // Implementation-defined cases: numbers keep their literal text (no
      // range limit); bad UTF-8 and lone surrogates are repaired to U+FFFD;
      // UTF-16 text and a byte-order mark are not JSON text and are refused.
      const bool refused = name.contains("UTF-16") || name.contains("utf16") || name.contains("BOM");
      EXPECT_EQ(ok, !refused) << name;
    }
  }
  EXPECT_GT(seen, 300);
}

}  // namespace

namespace {

struct Blob {
  json::Base64 Data;
  static constexpr auto jsonFields() { return std::tuple{json::field("data", &Blob::Data, json::OmitEmpty)}; }
};

TEST(JsonBase64, WrittenAsTextReadBackAsBytes) {
  Blob b{{std::string("\0\xff<>&\"", 6)}};
  EXPECT_EQ(json::encode(b), R"({"data":"AP88PiYi"})");
  EXPECT_EQ(json::encode(Blob{}), "{}");
  Blob back;
  ASSERT_TRUE(json::decode(R"({"data":"AP88PiYi"})", back));
  EXPECT_EQ(back.Data, b.Data);
  auto bad = json::decode(R"({"data":"AP8"})", back);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("not base64"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(json::decode(R"({"data":5})", back));
}

}  // namespace
