// Header maps with canonical keys, for requests and replies.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace restkit {

// A header map with canonical keys ("content-type" is stored as "Content-Type"); keys iterate
// in ascending byte order, the order in which they go on the wire. Not safe for concurrent
// mutation; never blocks.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when absent.
  const std::string& Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  const Map& All() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  Map m_;
};

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the rest lower case. A key with a space or other non-token byte is kept as given.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace restkit
