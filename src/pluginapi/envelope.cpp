#include "pluginapi/envelope.h"

#include "base/quote.h"

namespace pluginapi {

namespace {

// Only the discriminating key: decoding it first tells which record the
// whole payload is to be read into.
struct TypeProbe {
  std::string Type;
  static constexpr auto jsonFields() { return std::tuple{json::field("type", &TypeProbe::Type)}; }
};

template <class T>
base::Result<Envelope> decodeEnvelope(std::string_view payload) {
  auto rec = decodeAs<T>(payload);
  if (!rec) return base::fail(rec.error());
  return Envelope(std::move(*rec));
}

}  // namespace

std::string Error::text() const { return Code + ": " + Message; }

base::Error Error::toError() const { return base::Error::make(text()); }

std::string errorText(const Error* e) { return e ? e->text() : "<nil>"; }

std::string errorText(const std::optional<Error>& e) { return e ? e->text() : "<nil>"; }

std::string_view envelopeTypeName(const Envelope& env) {
  static constexpr std::string_view names[] = {"pluginapi.Ping", "pluginapi.Pong", "pluginapi.Event",
                                               "pluginapi.Request", "pluginapi.Response"};
  static_assert(std::size(names) == std::variant_size_v<Envelope>);
  return names[env.index()];
}

base::Result<Envelope> DecodeFrame(std::string_view payload) {
  if (payload.empty()) return base::fail(ErrEmptyFrame);

  TypeProbe probe;
  if (auto st = json::decode(payload, probe); !st) return base::fail(base::wrap2(ErrBadEnvelope, st.error()));
  const std::string& type = probe.Type;
  if (type.empty()) return base::fail(base::wrap(ErrBadEnvelope, "缺少 type 字段"));

  if (type == "ping") return decodeEnvelope<Ping>(payload);
  if (type == "pong") return decodeEnvelope<Pong>(payload);
  if (type == "event") return decodeEnvelope<Event>(payload);
  if (type == "request") return decodeEnvelope<Request>(payload);
  if (type == "response") return decodeEnvelope<Response>(payload);
  return base::fail(base::wrap(ErrUnknownFrameType, "未知帧类型 " + base::quote(type)));
}

}  // namespace pluginapi
