#include "json/write.hpp"

namespace dovrel::json {

// Texts reach the writers from validated UTF-8 only; should a stray byte slip through,
// it is replaced rather than thrown over.
constexpr auto on_bad_utf8 = nlohmann::json::error_handler_t::replace;

std::string write_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, on_bad_utf8);
}

std::string write_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, on_bad_utf8);
}

std::string write_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, on_bad_utf8);
}

}  // namespace dovrel::json
