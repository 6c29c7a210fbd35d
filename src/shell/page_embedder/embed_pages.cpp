// Build step: writes the C++ source that carries the settings page's files in the
// executable, each as one Brotli stream, and the hash source of the page script. Texts are
// taken with LF line ends, so that the served bytes and their hash do not depend on how the
// files were checked out.
//
//   embed_pages OUTPUT HASHED_KEY KEY=FILE...
//
// HASHED_KEY names the file whose hash source goes into the list for all pages; every
// ".html" key gets an empty list of its own (the pages hold no inline script).

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/content_policy.hpp"

namespace {

struct Entry {
  std::string key;
  std::string text;
  std::vector<unsigned char> compressed;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool compress(const std::string& text, std::vector<unsigned char>& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0)
    size = text.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                             out.data()))
    return false;
  out.resize(size);
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: embed_pages OUTPUT HASHED_KEY KEY=FILE...\n";
    return 2;
  }
  const std::string output = argv[1];
  const std::string hashed_key = argv[2];
  std::vector<Entry> entries;
  std::string hashed;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || arg.empty() || arg[0] != '/') {
      std::cerr << "embed_pages: not KEY=FILE with a key that starts with '/': " << arg << "\n";
      return 2;
    }
    Entry entry{arg.substr(0, eq), {}, {}};
    std::string raw;
    if (!read_file(arg.substr(eq + 1), raw)) {
      std::cerr << "embed_pages: cannot read " << arg.substr(eq + 1) << "\n";
      return 1;
    }
    entry.text = dovrel::shell::with_lf_line_ends(raw);
    if (!compress(entry.text, entry.compressed)) {
      std::cerr << "embed_pages: cannot compress " << entry.key << "\n";
      return 1;
    }
    if (entry.key == hashed_key)
      hashed = dovrel::shell::script_hash_source(entry.text);
    entries.push_back(std::move(entry));
  }
  if (hashed.empty()) {
    std::cerr << "embed_pages: the hashed key " << hashed_key << " is not among the files\n";
    return 2;
  }

  std::ostringstream out;
  out << "// Generated at build time by embed_pages from the settings page's files.\n"
      << "#include \"shell/embedded_pages.hpp\"\n\n#include <cstdint>\n\n"
      << "namespace dovrel::shell {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "constexpr std::uint8_t kPage" << i << "[] = {";
    for (std::size_t b = 0; b < entries[i].compressed.size(); ++b)
      out << (b % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(entries[i].compressed[b])
          << ",";
    out << "\n};\n\n";
  }
  out << "}  // namespace\n\nPageSet embedded_page_set() {\n  PageSet set;\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out << "  set.files.push_back(PageFile{" << quoted(entries[i].key)
        << ", PageFile::Encoding::Brotli, kPage" << i << ", " << entries[i].text.size() << "});\n";
  out << "  return set;\n}\n\nScriptHashes embedded_script_hashes() {\n  ScriptHashes hashes;\n"
      << "  hashes.all_pages.push_back(" << quoted(hashed) << ");\n";
  for (const auto& entry : entries) {
    if (entry.key.ends_with(".html"))
      out << "  hashes.per_page[" << quoted(entry.key) << "] = {};\n";
  }
  out << "  return hashes;\n}\n\n}  // namespace dovrel::shell\n";

  // Written only when it changed, so that an unchanged page set rebuilds nothing.
  std::string old;
  if (read_file(output, old) && old == out.str())
    return 0;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
