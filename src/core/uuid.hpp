#pragma once

#include <string>

namespace dovrel {

// A random (version 4) UUID in hyphenated lower-case text, from the operating
// system's cryptographically secure random source.
std::string new_uuid_v4();

}  // namespace dovrel
