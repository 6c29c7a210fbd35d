#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel {

// True for the characters of the Unicode White_Space property: U+0009 to U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool is_white_space(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The text with every White_Space character removed, wherever it stands.
std::string remove_white_space(std::string_view text);

// Full Unicode upper-casing: one character may become several ("ß" gives "SS"), and
// the long s "ſ" gives "S".
std::string to_upper_full(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The number of UTF-16 code units of a UTF-8 text: two for each character outside the
// Basic Multilingual Plane, one for every other.
std::size_t utf16_length(std::string_view text);

// The text in double quotes with quotation marks and backslashes escaped, NUL, tab,
// carriage return and line feed as \0, \t, \r and \n, and other control characters as
// \u{...} in lower-case hexadecimal digits. Used wherever a text is logged as a text.
std::string debug_quote(std::string_view text);

// Decodes one character of well-formed UTF-8 starting at `pos` and moves `pos` past it.
// Returns nothing (and moves past one byte) where the bytes are not well-formed.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos);

}  // namespace dovrel
