// Small string helpers shared by every module: trimming, case, UTF-8
// decoding and the printable-character test that quoting relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
// ASCII lower-casing.
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);

// Decodes one UTF-8 sequence at s[pos]. Returns the code point and sets len;
// an invalid or truncated sequence yields nullopt with len 1.
std::optional<char32_t> decodeRune(std::string_view s, size_t pos, size_t& len);
void appendRune(std::string& out, char32_t r);
bool isSpaceRune(char32_t r);
// Printable as the quoting rules understand it, by the Unicode general
// category (utf8proc's tables): letters, marks, numbers, punctuation, symbols
// and the ASCII space. Controls, format characters, separators other than
// U+0020, surrogates, private use and unassigned code points are not.
bool isPrintRune(char32_t r);

// Signed decimal with an optional sign; nullopt when malformed or out of the
// int64 range.
std::optional<int64_t> parseInt64(std::string_view s);

// Lexical clean-up of a file-system path: one separator between elements,
// "." removed, ".." resolved where possible; "" becomes ".".
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
// The last element of a path.
std::string_view baseName(std::string_view p);

}  // namespace base
