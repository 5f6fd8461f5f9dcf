// Lexical cleaning of slash-separated paths (URL paths, file-table paths). Stateless; safe from
// any thread; never blocks.
#pragma once

#include <string>
#include <string_view>

namespace wire {

// The shortest path naming the same place by lexical rules alone: repeated slashes collapse to
// one, "." segments go, a ".." segment removes the segment before it (at the root of a rooted
// path it is dropped; at the start of a relative path it is kept). A trailing slash is removed
// except for "/" itself; "" and a path that cleans to nothing become ".".
std::string CleanPath(std::string_view p);

}  // namespace wire
