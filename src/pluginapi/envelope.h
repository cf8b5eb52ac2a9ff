// The JSON envelopes of the plugin protocol.
//
// Each frame's payload is one of five records, told apart by the frame's
// "type" key: Ping, Pong, Event, Request, Response. A Response may carry an
// Error record. Fields are written as JSON keys in the order declared here
// and left out at the values the omit rules name; raw JSON fields (Params,
// Result, Data, Detail) keep the exact text of their value, "null" for an
// explicit null and empty for an absent key.
//
// DecodeFrame turns a payload into an Envelope, a variant holding exactly
// one of the five records; envelopeTypeName names the held record for
// messages ("pluginapi.Request", "pluginapi.Ping", ...: the package name, a
// dot and the record's name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "pluginapi/errors.h"

namespace pluginapi {

// The protocol both sides speak: the plugin's manifest must name it, its
// hello carries it, and the host's answer names it (or leaves it out).
inline constexpr std::string_view kProtocol = "tirn.plugin.v1";

// The error a Response carries: an error code ("E_NOTFOUND"), a readable
// message and optional raw JSON detail.
struct Error {
  std::string Code;
  std::string Message;
  json::Raw Detail;

  // "CODE: message".
  std::string text() const;
  // The record as an error value with the same text, for wrapping it as the
  // cause of another error ("内核拒绝握手: <cause>").
  base::Error toError() const;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("code", &Error::Code), json::field("message", &Error::Message),
                      json::field("detail", &Error::Detail, json::OmitEmpty)};
  }
  friend bool operator==(const Error&, const Error&) = default;
};

// The text form of an Error reached through a reference that may be none:
// the record's text, or "<nil>" for no record.
std::string errorText(const Error* e);
std::string errorText(const std::optional<Error>& e);

struct Request {
  std::string Type = "request";
  std::string ID;
  std::string ReqID;
  std::string Method;
  json::Raw Params;
  int64_t TimeoutMS = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Request::Type),
                      json::field("id", &Request::ID),
                      json::field("req_id", &Request::ReqID, json::OmitEmpty),
                      json::field("method", &Request::Method),
                      json::field("params", &Request::Params, json::OmitEmpty),
                      json::field("timeout_ms", &Request::TimeoutMS, json::OmitEmpty)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::string Type = "response";
  std::string ID;
  std::string ReqID;
  json::Raw Result;
  std::optional<pluginapi::Error> Error;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Response::Type), json::field("id", &Response::ID),
                      json::field("req_id", &Response::ReqID, json::OmitEmpty),
                      json::field("result", &Response::Result, json::OmitEmpty),
                      json::field("error", &Response::Error, json::OmitEmpty)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

struct Event {
  std::string Type = "event";
  std::string Event;  // the event's name
  uint64_t Seq = 0;
  std::string TS;
  json::Raw Data;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Event::Type), json::field("event", &Event::Event),
                      json::field("seq", &Event::Seq, json::OmitEmpty), json::field("ts", &Event::TS, json::OmitEmpty),
                      json::field("data", &Event::Data, json::OmitEmpty)};
  }
  friend bool operator==(const pluginapi::Event&, const pluginapi::Event&) = default;
};

// Ping and Pong have the same two fields; the unit of TS is the sender's
// business (nothing in this system reads it).
struct Ping {
  std::string Type = "ping";
  int64_t TS = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Ping::Type), json::field("ts", &Ping::TS)};
  }
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  std::string Type = "pong";
  int64_t TS = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &Pong::Type), json::field("ts", &Pong::TS)};
  }
  friend bool operator==(const Pong&, const Pong&) = default;
};

using Envelope = std::variant<Ping, Pong, Event, Request, Response>;

// The name of the record an Envelope holds: "pluginapi.Ping",
// "pluginapi.Pong", "pluginapi.Event", "pluginapi.Request" or
// "pluginapi.Response". Used where a message prints a value's type ("%T").
std::string_view envelopeTypeName(const Envelope& env);

// The held record of that kind, or nullptr.
inline const Request* asRequest(const Envelope& env) { return std::get_if<Request>(&env); }
inline Request* asRequest(Envelope& env) { return std::get_if<Request>(&env); }
inline const Response* asResponse(const Envelope& env) { return std::get_if<Response>(&env); }

// Decodes a frame's payload into the envelope its "type" key names.
//   - empty payload: ErrEmptyFrame;
//   - not JSON, not an object, or "type" not a string: ErrBadEnvelope
//     wrapping the decoder's error ("<ErrBadEnvelope>: <cause>");
//   - "type" absent, empty or null (or a payload of null):
//     "<ErrBadEnvelope>: 缺少 type 字段";
//   - "type" other than "ping", "pong", "event", "request", "response"
//     (compared exactly, case-sensitively):
//     "<ErrUnknownFrameType>: 未知帧类型 <type, quoted>";
//   - the payload not fitting the selected record (a field of the wrong JSON
//     type): ErrBadEnvelope wrapping the decoder's error.
// Nothing else is checked: empty ids or methods, or a Response with both a
// result and an error, come back as decoded.
base::Result<Envelope> DecodeFrame(std::string_view payload);

// The one decoding step behind DecodeFrame: the whole payload as record T,
// failures as ErrBadEnvelope wrapping the decoder's error.
template <class T>
base::Result<T> decodeAs(std::string_view payload) {
  T out{};
  if (auto st = json::decode(payload, out); !st) return base::fail(base::wrap2(ErrBadEnvelope, st.error()));
  return out;
}

}  // namespace pluginapi
