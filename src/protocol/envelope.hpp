#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "json/node.hpp"

namespace dovrel::protocol {

// One message the agent sends: a reply, an error or a broadcast. The payload is a plain
// nlohmann::json, so its objects write their keys in ascending byte order at every level.
struct Envelope {
  std::string type;
  std::string id;
  std::int64_t ts = 0;  // wall-clock milliseconds since the Unix epoch when built
  nlohmann::json payload;
};

// One message a page sent. The payload stays a parse tree (Kind::Null when the message has
// none) because its readers must still see a declared key given twice.
struct IncomingEnvelope {
  std::string type;
  std::string id;
  std::int64_t ts = 0;
  json::Node payload;
};

// Every outgoing envelope is built here: ts is the wall clock now (now_ms).
Envelope make_envelope(std::string_view type, std::string id, nlohmann::json payload);

// The compact text of one frame: {"type":..,"id":..,"ts":..,"payload":..} in this order.
std::string write_envelope(const Envelope& envelope);

// Reads the text of one frame: an object with the keys type, id, ts and an optional payload
// (other keys skipped), or an array of those values in that order. The error names the
// problem with its line and column; it is meant for the log, never for the page.
Result<IncomingEnvelope> read_envelope(std::string_view text);

}  // namespace dovrel::protocol
