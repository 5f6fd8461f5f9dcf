/*
 * Normalizes a slash-separated path by text alone: empty and "." segments go, a ".." removes the
 * segment before it, and an empty result becomes ".".
 */
#include "wire/path.h"

#include <vector>

namespace wire {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing to cancel, a relative path keeps the ".." and a rooted one drops it, so
      // "../../a" stays and "/../a" gives "/a".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace wire
