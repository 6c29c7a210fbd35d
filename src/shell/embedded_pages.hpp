#pragma once

// The settings page's files as built into the executable from ui/, and the script hashes
// computed from them at build time. Linked from the dovrel_pages library.

#include "shell/content_policy.hpp"
#include "shell/page_set.hpp"

namespace dovrel::shell {

PageSet embedded_page_set();
ScriptHashes embedded_script_hashes();

}  // namespace dovrel::shell
