#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace dovrel::protocol {

// One printer of the "printers_list" reply: id, kind ("tcp" or "usb"), label, role, status,
// target. `target` and `status` are taken as plain nlohmann::json, so their keys come out
// sorted whatever order they were built in (host, port, type / queue_name, type; reason
// before state).
nlohmann::json printer_list_element(std::string_view id, std::string_view role,
                                    std::string_view label, std::string_view kind,
                                    nlohmann::json target, nlohmann::json status);

// The array stored under "printers", in the order given.
nlohmann::json serialize_printer_list(std::vector<nlohmann::json> elements);

}  // namespace dovrel::protocol
