// The `source` value of a record: "file:function:line" of a call site.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace applog {

// "base-file-name:qualified-function:line", or "???:???:0" when the call site is unknown.
std::string SourceText(const std::source_location& loc);

}  // namespace applog
