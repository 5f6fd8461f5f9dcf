// Hooks for tests of the logger and of code that logs. Not for production code.
#pragma once

#include <string>
#include <string_view>

namespace applog::testing {

// Forgets the level source, the initialisation and the last level text; the level goes back
// to its value before the first log call. Not safe while other threads log.
void Reset();

// Whether the level source has been read successfully (the logger is initialised).
bool Initialised();

// The qualified function name of a `std::source_location::function_name()` text, without
// return type, parameters and template argument notes.
std::string FunctionName(std::string_view pretty);

}  // namespace applog::testing
