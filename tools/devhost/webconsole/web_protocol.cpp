// Every message of the page is decoded into one record that has all the
// keys any type uses; the type then says which of them must be there. The
// project's JSON reader does the decoding, so the page's JSON is held to
// the same rules as the plugin's.
#include "devhost/webconsole/web_protocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace devhost {

namespace {

constexpr int kMaxSide = 1000;

struct PageMessage {
  std::string Type;
  std::optional<std::string> Session;
  std::optional<uint64_t> Cursor;
  std::optional<bool> Replay;
  std::optional<int64_t> Cols;
  std::optional<int64_t> Rows;
  std::optional<std::string> Data;
  std::optional<json::Base64> Binary;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &PageMessage::Type),     json::field("session", &PageMessage::Session),
                      json::field("cursor", &PageMessage::Cursor), json::field("replay", &PageMessage::Replay),
                      json::field("cols", &PageMessage::Cols),     json::field("rows", &PageMessage::Rows),
                      json::field("data", &PageMessage::Data),     json::field("binary", &PageMessage::Binary)};
  }
};

std::unexpected<TabFault> bad(std::string_view reason) {
  return std::unexpected(TabFault{close_code::kBadMessage, closeReason(reason)});
}

// The size of a hello or resize: both given, both in 1..1000.
std::expected<std::pair<int, int>, TabFault> size(const PageMessage& m, std::pair<int, int> fallback) {
  if (m.Cols.has_value() != m.Rows.has_value()) return bad(fmt::format("{} needs both cols and rows", m.Type));
  if (!m.Cols) return fallback;
  if (*m.Cols < 1 || *m.Cols > kMaxSide || *m.Rows < 1 || *m.Rows > kMaxSide)
    return bad(fmt::format("{}: cols and rows must be 1 to {}, not {}x{}", m.Type, kMaxSide, *m.Cols, *m.Rows));
  return std::pair{static_cast<int>(*m.Cols), static_cast<int>(*m.Rows)};
}

std::expected<TabMessage, TabFault> hello(const PageMessage& m) {
  TabHello h;
  if (m.Session) {
    if (m.Session->empty()) return bad("hello: an empty session id (leave it out for a new session)");
    h.session = *m.Session;
  }
  h.cursor = m.Cursor;
  h.replay = m.Replay.value_or(false);
  auto s = size(m, {h.cols, h.rows});
  if (!s) return std::unexpected(s.error());
  std::tie(h.cols, h.rows) = *s;
  return h;
}

std::expected<TabMessage, TabFault> input(const PageMessage& m) {
  if (m.Data.has_value() == m.Binary.has_value()) return bad("input needs either data or binary");
  return TabInput{m.Data ? *m.Data : m.Binary->bytes};
}

std::expected<TabMessage, TabFault> resize(const PageMessage& m) {
  if (!m.Cols) return bad("resize needs cols and rows");
  auto s = size(m, {0, 0});
  if (!s) return std::unexpected(s.error());
  return TabResize{s->first, s->second};
}

struct AttachedMessage {
  std::string Type = "attached";
  std::string Session;
  uint64_t Cursor = 0;
  bool Created = false;
  uint64_t Present = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &AttachedMessage::Type), json::field("session", &AttachedMessage::Session),
                      json::field("cursor", &AttachedMessage::Cursor),
                      json::field("created", &AttachedMessage::Created),
                      json::field("present", &AttachedMessage::Present)};
  }
};

struct SizeMessage {
  std::string Type = "size";
  int64_t Cols = 0;
  int64_t Rows = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &SizeMessage::Type), json::field("cols", &SizeMessage::Cols),
                      json::field("rows", &SizeMessage::Rows)};
  }
};

struct RedrawMessage {
  std::string Type = "redraw";
  json::Base64 Data;
  bool Continued = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &RedrawMessage::Type), json::field("data", &RedrawMessage::Data),
                      json::field("continued", &RedrawMessage::Continued, json::OmitEmpty)};
  }
};

struct LostMessage {
  std::string Type = "lost";
  uint64_t Bytes = 0;
  uint64_t Cursor = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &LostMessage::Type), json::field("bytes", &LostMessage::Bytes),
                      json::field("cursor", &LostMessage::Cursor)};
  }
};

// A session as the page's picker and limit panel show it: the plugin's
// record and what the server knows of it.
struct PageSession {
  std::string SessionID;
  std::string Shell;
  int64_t PID = 0;
  int64_t Cols = 0;
  int64_t Rows = 0;
  bool EOF_ = false;
  int64_t Number = 0;  // 0: none (exec's, or one the server has no mark of)
  std::string Name;
  std::string Title;
  int64_t Idle = 0;  // seconds since its last input, or its start
  static constexpr auto jsonFields() {
    return std::tuple{json::field("session_id", &PageSession::SessionID),
                      json::field("shell", &PageSession::Shell),
                      json::field("pid", &PageSession::PID),
                      json::field("cols", &PageSession::Cols),
                      json::field("rows", &PageSession::Rows),
                      json::field("eof", &PageSession::EOF_),
                      json::field("number", &PageSession::Number),
                      json::field("name", &PageSession::Name, json::OmitEmpty),
                      json::field("title", &PageSession::Title, json::OmitEmpty),
                      json::field("idle", &PageSession::Idle)};
  }
};

int64_t secondsSince(const std::string& rfc3339, int64_t nowNanos) {
  auto t = base::parseRFC3339(rfc3339);
  return t ? std::max<int64_t>(0, (nowNanos - t->unixNanos()) / 1000000000) : 0;
}

struct SessionsMessage {
  std::string Type = "sessions";
  std::vector<PageSession> Sessions;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &SessionsMessage::Type), json::field("sessions", &SessionsMessage::Sessions)};
  }
};

struct TextMessage {
  std::string Type;
  std::string Text;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &TextMessage::Type),
                      json::field("text", &TextMessage::Text, json::OmitEmpty)};
  }
};

struct KeyMessage {
  std::string Type;
  std::string Secret;
  std::string Url;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &KeyMessage::Type),
                      json::field("secret", &KeyMessage::Secret, json::OmitEmpty),
                      json::field("url", &KeyMessage::Url, json::OmitEmpty)};
  }
};

}  // namespace

std::expected<TabMessage, TabFault> parseTabMessage(std::string_view text) {
  PageMessage m;
  if (auto st = json::decode(text, m); !st) return bad("malformed message: " + st.error().text());
  if (m.Type == "hello") return hello(m);
  if (m.Type == "input") return input(m);
  if (m.Type == "resize") return resize(m);
  if (m.Type == "list") return TabList{};
  if (m.Type == "link") return TabLink{};
  if (m.Type == "end") {
    if (!m.Session || m.Session->empty()) return bad("end needs a session");
    return TabEnd{*m.Session};
  }
  if (m.Type.empty()) return bad("a message without a type");
  return bad("unknown message type " + base::quote(m.Type));
}

std::string attachedMessage(std::string_view session, uint64_t cursor, bool created, uint64_t present) {
  return json::encode(
      AttachedMessage{.Session = std::string(session), .Cursor = cursor, .Created = created, .Present = present});
}

std::string sizeMessage(int64_t cols, int64_t rows) { return json::encode(SizeMessage{.Cols = cols, .Rows = rows}); }

std::vector<std::string> redrawMessages(std::string_view bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at == 0 || at < bytes.size(); at += kRedrawPieceBytes)
    out.push_back(json::encode(
        RedrawMessage{.Data = json::Base64{std::string(bytes.substr(at, kRedrawPieceBytes))}, .Continued = at > 0}));
  return out;
}

std::string lostMessage(uint64_t bytes, uint64_t cursor) {
  return json::encode(LostMessage{.Bytes = bytes, .Cursor = cursor});
}

std::string sessionsMessage(const std::vector<terminal::Info>& sessions,
                            const std::vector<wire::SessionRecord>& marks) {
  const int64_t now = base::now().unixNanos();
  SessionsMessage m;
  for (const terminal::Info& i : sessions) {
    PageSession p{i.SessionID, i.Shell, i.PID, i.Cols, i.Rows, i.EOF_, 0, {}, {}, secondsSince(i.CreatedAt, now)};
    for (const wire::SessionRecord& r : marks) {
      if (r.SessionID != i.SessionID) continue;
      p.Number = r.Number;
      p.Name = r.Name;
      p.Title = r.Title;
      p.Idle = secondsSince(r.LastInput, now);
      p.EOF_ = p.EOF_ || r.Ended;
    }
    m.Sessions.push_back(std::move(p));
  }
  return json::encode(m);
}

std::string noticeMessage(std::string_view text) {
  return json::encode(TextMessage{.Type = "notice", .Text = std::string(text)});
}

std::string fullMessage(std::string_view text) {
  return json::encode(TextMessage{.Type = "full", .Text = std::string(text)});
}

std::string exitMessage() { return json::encode(TextMessage{.Type = "exit"}); }

std::string secretMessage(std::string_view secret) {
  return json::encode(KeyMessage{.Type = "secret", .Secret = std::string(secret)});
}

std::string linkMessage(std::string_view url) {
  return json::encode(KeyMessage{.Type = "link", .Url = std::string(url)});
}

std::string outputMessage(uint64_t start, std::string_view bytes) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, start >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(start & 0xff);
  out.append(bytes);
  return out;
}

std::string closeReason(std::string_view text) {
  constexpr size_t kMax = 123;
  if (text.size() <= kMax) return std::string(text);
  size_t end = kMax;
  // Back up over continuation bytes so no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace devhost
