#include "protocol/envelope.hpp"

#include <fmt/format.h>

#include <array>

#include "core/clock.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace dovrel::protocol {

namespace {

// The envelope itself counts as the first level.
constexpr std::size_t kMaxNesting = 127;

constexpr std::array<json::FieldSpec, 4> kEnvelopeFields{
    {{"type"}, {"id"}, {"ts"}, {"payload", true}}};

std::string quoted(const std::string& text) {
  return json::write_compact(nlohmann::json(text));
}

}  // namespace

Envelope make_envelope(std::string_view type, std::string id, nlohmann::json payload) {
  return Envelope{std::string(type), std::move(id), now_ms(), std::move(payload)};
}

std::string write_envelope(const Envelope& envelope) {
  // The four keys keep their fixed order while the payload's keys are sorted, so the
  // frame is put together from pieces that the library writes and escapes.
  return fmt::format(R"({{"type":{},"id":{},"ts":{},"payload":{}}})", quoted(envelope.type),
                     quoted(envelope.id), envelope.ts, json::write_compact(envelope.payload));
}

Result<IncomingEnvelope> read_envelope(std::string_view text) {
  const json::Node document = DOVREL_TRY(json::parse(text, {.max_depth = kMaxNesting}));
  const auto values = DOVREL_TRY(json::match_record(document, kEnvelopeFields, "struct Envelope",
                                                    json::ArrayForm::TrailingOptional));
  std::string type = DOVREL_TRY(json::read_string(*values[0]));
  std::string id = DOVREL_TRY(json::read_string(*values[1]));
  const std::int64_t ts = DOVREL_TRY(json::read_int<std::int64_t>(*values[2], "i64"));

  IncomingEnvelope envelope{std::move(type), std::move(id), ts, {}};
  if (const json::Node* payload = values[3])
    envelope.payload = *payload;
  return envelope;
}

}  // namespace dovrel::protocol
