#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::updater::test {

namespace fs = std::filesystem;

// Runs a command and returns its output; throws with the output when it fails.
std::string must_run(const std::vector<std::string>& argv);

// A minisign key pair made by the minisign command, without a password.
struct SigningKey {
  fs::path public_file;
  fs::path secret_file;
  std::string public_base64;  // the public key file in the form the build carries

  static SigningKey make(const fs::path& dir, const std::string& name);
  // The text of the signature file minisign writes for `file`: the prehashed form, or the
  // legacy one.
  std::string sign(const fs::path& file, bool legacy = false) const;
};

// A certificate authority of the test's own and a server certificate for 127.0.0.1 that it
// signed, made with the openssl command.
struct TestCertificates {
  fs::path ca_file;
  fs::path certificate;
  fs::path key;

  static TestCertificates make(const fs::path& dir);
};

// The HTTPS file server of https_server.py on 127.0.0.1, serving the files of `root`.
class HttpsServer {
 public:
  // With `requests`, the path of every request the server is sent is written there.
  HttpsServer(const TestCertificates& certificates, const fs::path& root,
              const std::optional<fs::path>& requests = std::nullopt);

  std::uint16_t port() const { return port_; }
  // https://127.0.0.1:<port>/<mode>/<name>; modes: plain, unsized, stall, redirect-http,
  // redirect-loop.
  std::string url(std::string_view mode, std::string_view name) const;

 private:
  dovrel::test::ChildProcess program_;
  std::uint16_t port_ = 0;
};

// The signature file with one bit of its signature flipped: still well-formed, no longer
// matching anything.
std::string with_signature_bit_flipped(const std::string& signature_file);

// A manifest of our own format offering `version` for this platform.
std::string manifest_text(std::string_view version, std::string_view package_url,
                          std::string_view signature);

// Bytes that make the start of a program for this system, followed by `tag`.
std::string program_bytes(std::string_view tag, std::size_t size = 4096);

}  // namespace dovrel::updater::test
