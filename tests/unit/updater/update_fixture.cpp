/*
 * Builds the material for end-to-end update tests by running outside tools. minisign makes and
 * uses signing keys, and openssl makes a CA and a server certificate for 127.0.0.1. A Python HTTPS
 * server runs as a child that reports its port on its first output line. Every tool run goes
 * through must_run, which throws with the output on a nonzero exit. Other helpers make manifests,
 * program contents and a signature with one bit changed.
 */
#include "update_fixture.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "core/base64.hpp"
#include "json/write.hpp"
#include "updater/manifest.hpp"

namespace dovrel::updater::test {

using dovrel::test::read_file;
using dovrel::test::write_file;

// Waits up to 60 s; a nonzero exit becomes a runtime_error naming the program, its exit code and
// output.
std::string must_run(const std::vector<std::string>& argv) {
  const dovrel::test::CommandOutput run = dovrel::test::run_command(argv, std::chrono::seconds(60));
  if (run.exit_code != 0)
    throw std::runtime_error(
        fmt::format("{} failed ({}): {}", argv.at(0), run.exit_code, run.output));
  return run.output;
}

SigningKey SigningKey::make(const fs::path& dir, const std::string& name) {
  // public_base64 is filled only after minisign has written the keys: the whole public key file,
  // base64-encoded.
  SigningKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  must_run(
      {"minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.public_base64 = base64_encode(read_file(key.public_file));
  return key;
}

// The signature goes next to the file with a ".minisig" suffix; legacy adds "-l"; the file's text
// is returned.
std::string SigningKey::sign(const fs::path& file, bool legacy) const {
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",          "-s", secret_file.string(),
                                "-m",       file.string(), "-x", signature.string()};
  if (legacy)
    argv.push_back("-l");
  must_run(argv);
  return read_file(signature);
}

TestCertificates TestCertificates::make(const fs::path& dir) {
  TestCertificates made{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string();
  const std::string request = (dir / "server.csr").string();
  const std::string extensions = (dir / "server.ext").string();
  write_file(
      extensions,
      "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  must_run({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            ca_key,
            "-out",
            made.ca_file.string(),
            "-days",
            "2",
            "-subj",
            "/CN=Dovrel test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
  // Makes the server key and request, then signs the request with the CA key and the extensions
  // above, valid two days.
  must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", made.key.string(), "-out", request, "-subj", "/CN=127.0.0.1"});
  must_run({"openssl", "x509", "-req", "-in", request, "-CA", made.ca_file.string(), "-CAkey",
            ca_key, "-CAcreateserial", "-out", made.certificate.string(), "-days", "2", "-extfile",
            extensions});
  return made;
}

namespace {

std::vector<std::string> server_command(const TestCertificates& certificates, const fs::path& root,
                                        const std::optional<fs::path>& requests) {
  // The request log path is passed only when given, as a fourth argument.
  std::vector<std::string> argv{"/usr/bin/python3", DOVREL_TEST_HTTPS_SERVER,
                                certificates.certificate.string(), certificates.key.string(),
                                root.string()};
  if (requests)
    argv.push_back(requests->string());
  return argv;
}

}  // namespace

HttpsServer::HttpsServer(const TestCertificates& certificates, const fs::path& root,
                         const std::optional<fs::path>& requests)
    : program_(dovrel::test::ChildProcess::Options{
          server_command(certificates, root, requests), {}, {}}) {
  // The server's first line within 30 s is its port; no line throws, and stoi throws if the line
  // is not a number.
  const auto line = program_.read_line(std::chrono::seconds(30));
  if (!line)
    throw std::runtime_error("the HTTPS test server did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

std::string HttpsServer::url(std::string_view mode, std::string_view name) const {
  return fmt::format("https://127.0.0.1:{}/{}/{}", port_, mode, name);
}

// Decodes the second line, between the first two line feeds, flips the lowest bit of byte 40, and
// puts the re-encoded line back between the unchanged lines.
std::string with_signature_bit_flipped(const std::string& signature_file) {
  const std::size_t start = signature_file.find('\n') + 1;
  const std::size_t end = signature_file.find('\n', start);
  auto raw = base64_decode_strict(std::string_view(signature_file).substr(start, end - start));
  if (!raw || raw->size() < 41)
    throw std::runtime_error("not a signature file");
  (*raw)[40] ^= 1;
  return signature_file.substr(0, start) + base64_encode(*raw) + signature_file.substr(end);
}

std::string manifest_text(std::string_view version, std::string_view package_url,
                          std::string_view signature) {
  // Besides the entry under platform_key(), a windows-x86_64 entry with a dummy URL and signature
  // is present, so a reader has to pick its own platform.
  nlohmann::json manifest = {
      {"version", version},
      {"notes", "test release"},
      {"platforms",
       {{"windows-x86_64", {{"url", "https://example.invalid/setup.exe"}, {"signature", "x"}}},
        {std::string(platform_key()), {{"url", package_url}, {"signature", signature}}}}}};
  return json::write_compact(manifest);
}

// Starts with "\177ELF", the tag and a line feed, padded with 'x' up to size; a size below the
// header's length leaves the header whole, e.g. tag "v2" gives 8 bytes even for size 4.
std::string program_bytes(std::string_view tag, std::size_t size) {
  std::string bytes = fmt::format("\177ELF {}\n", tag);
  bytes.resize(std::max(size, bytes.size()), 'x');
  return bytes;
}

}  // namespace dovrel::updater::test
