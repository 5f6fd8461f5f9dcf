/*
 * Stores header fields under one canonical spelling of each key, so the same field reached through
 * different letter cases lands in one entry. Every accessor canonicalises its key before touching
 * the map.
 */
#include "restkit/header.h"

namespace restkit {
namespace {

const std::string kEmpty;

bool IsTokenByte(char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecial.find(c) != std::string_view::npos;
}

}  // namespace

// A key holding any non-token byte, such as a space or a colon, is returned unchanged. Otherwise
// each letter after a '-' or at the start is upper-cased and every other letter is lower-cased:
// "content-TYPE" becomes "Content-Type".
std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

// A missing key and a key with no values both give the shared empty string. Has tells these cases
// apart from a field set to "".
const std::string& Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it == m_.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

bool Header::Has(std::string_view key) const { return m_.count(CanonicalHeaderKey(key)) != 0; }

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

// Set drops every earlier value of the key; Add keeps them and appends the new one.
void Header::Set(std::string_view key, std::string value) {
  auto& v = m_[CanonicalHeaderKey(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  m_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

}  // namespace restkit
