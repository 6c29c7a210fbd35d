/*
 * Assembles the printers_list reply: one JSON object for each printer, then an array of them in
 * the order given.
 */
#include "protocol/printer_list.hpp"

namespace dovrel::protocol {

nlohmann::json printer_list_element(std::string_view id, std::string_view role,
                                    std::string_view label, std::string_view kind,
                                    nlohmann::json target, nlohmann::json status) {
  nlohmann::json element = nlohmann::json::object();
  // Plain nlohmann::json sorts the keys on output, whatever order they are inserted in.
  element["id"] = id;
  element["kind"] = kind;
  element["label"] = label;
  element["role"] = role;
  element["status"] = std::move(status);
  element["target"] = std::move(target);
  return element;
}

// The vector is taken by value, so each element is moved into the array.
nlohmann::json serialize_printer_list(std::vector<nlohmann::json> elements) {
  nlohmann::json list = nlohmann::json::array();
  for (nlohmann::json& element : elements)
    list.push_back(std::move(element));
  return list;
}

}  // namespace dovrel::protocol
