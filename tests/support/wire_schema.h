// A JSON Schema of a wire record, derived from its jsonFields() declaration:
// the keys in declaration order with the JSON type of each member, the keys
// a writer always writes (no OmitEmpty) as "required", and, for a closed
// record, no other keys. The project publishes the schemas of the terminal
// methods (docs/protocol-schema.json) so that a host in any language can
// check params and results without reading C++.
//
// The types: strings; json::Base64 as a string with "contentEncoding"
// "base64"; signed integers; unsigned integers with "minimum" 0; booleans;
// std::optional of any of them as that type (and never required); vectors
// as arrays of their items; records as objects, nested records closed like
// the outer one.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace testsupport {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The compact JSON text of the schema of T.
template <class T>
std::string wireSchema(bool closed) {
  if constexpr (IsOptional<T>::value) {
    return wireSchema<typename T::value_type>(closed);
  } else if constexpr (json::Record<T>) {
    std::string props, required;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fld) {
            using Member = std::remove_cvref_t<decltype(std::declval<T>().*(fld.member))>;
            const std::string key = json::encode(std::string(fld.key));
            if (!props.empty()) props += ',';
            props += key + ':' + wireSchema<Member>(closed);
            if (fld.omitEmpty || IsOptional<Member>::value) return;
            if (!required.empty()) required += ',';
            required += key;
          };
          (one(f), ...);
        },
        T::jsonFields());
    std::string s = R"({"type":"object","properties":{)" + props + R"(},"required":[)" + required + "]";
    if (closed) s += R"(,"additionalProperties":false)";
    return s + "}";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return R"({"type":"string"})";
  } else if constexpr (std::is_same_v<T, json::Base64>) {
    return R"({"type":"string","contentEncoding":"base64"})";
  } else if constexpr (std::is_same_v<T, bool>) {
    return R"({"type":"boolean"})";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return R"({"type":"integer"})";
  } else if constexpr (std::is_integral_v<T>) {
    return R"({"type":"integer","minimum":0})";
  } else {
    static_assert(IsVector<T>::value, "no JSON Schema for this member type");
    return R"({"type":"array","items":)" + wireSchema<typename T::value_type>(closed) + "}";
  }
}

}  // namespace testsupport
