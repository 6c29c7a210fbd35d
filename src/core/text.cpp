/*
 * UTF-8 text helpers built on one decoder, next_utf8, which every scan here uses to step through
 * the bytes one character at a time. A malformed byte decodes to nothing and advances exactly one
 * byte, so every loop keeps moving and treats such bytes as ordinary non-white-space content. Only
 * upper-casing goes through ICU instead.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace dovrel {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Callers must keep pos below text.size(), since the lead byte is read without a bounds check.
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // Example: C3 A9 keeps 0x03 from the lead byte, then (0x03 << 6) | 0x29 gives 0xE9, which is
    // at least 0x80, so the result is U+00E9.
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut short by the end of the text fails and moves past its lead byte only.
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char cont = byte(pos + i);
    if ((cont & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  // The min check refuses overlong forms, for example C0 80 decoding to 0 below 0x80; values above
  // U+10FFFF and surrogate code points are refused too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return c;
}

namespace {

// Where the White_Space character at `pos` ends, or `pos` when none starts there.
std::size_t white_space_end(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  const auto c = next_utf8(text, next);
  return c && is_white_space(*c) ? next : pos;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t next = white_space_end(text, begin);
    if (next == begin)
      break;
    begin = next;
  }
  // Scan forward and remember where the last non-white-space character ended.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const std::size_t next = white_space_end(text, pos);
    if (next != pos) {
      pos = next;
      continue;
    }
    // A malformed byte also counts as content here, so it moves end past itself.
    next_utf8(text, pos);
    end = pos;
  }
  // With text that is all white space, begin and end both equal text.size(), giving an empty view.
  return text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_utf8(text, pos);
    // Malformed bytes are copied through unchanged, never dropped.
    if (!c || !is_white_space(*c))
      out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale gives the language-neutral mappings, so no language-specific casing rules
  // apply.
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!next_utf8(bytes, pos))
      return false;
  }
  return true;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_utf8(text, pos);
    // Each malformed byte counts as one unit. Example: "a😀" is 1 + 4 bytes and gives 1 + 2 units.
    units += (c && *c >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_utf8(text, pos);
    // Each malformed byte gets its own escape.
    if (!c) {
      out.append("\\u{fffd}");
      continue;
    }
    switch (*c) {
      case U'"':
        out.append("\\\"");
        break;
      case U'\\':
        out.append("\\\\");
        break;
      case U'\0':
        out.append("\\0");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\n':
        out.append("\\n");
        break;
      default:
        if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c)));
        } else {
          // Every other character is copied as its original bytes, not re-encoded.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace dovrel
