// The path rules of the agents' relative names, as the upsert resolves renames and deletions.
#include <string>
#include <string_view>

#include "upsert_internal.h"
#include "wire/path.h"

namespace datastore::upsert_internal {

// The last element of `p` (trailing slashes ignored); "." for an empty path, "/" for slashes only.
std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// All but the last element of `p`, cleaned.
std::string DirPath(std::string_view p) {
  const size_t slash = p.rfind('/');
  return wire::CleanPath(slash == std::string_view::npos ? std::string_view()
                                                         : p.substr(0, slash + 1));
}

// The non-empty elements joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return wire::CleanPath(b);
  if (b.empty()) return wire::CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return wire::CleanPath(joined);
}

}  // namespace datastore::upsert_internal
