// The JSON reader: simdjson's DOM walked into records. A text simdjson refuses goes through a
// syntax check of our own whose errors are the texts agents and logs already know ("invalid
// character 'x' looking for beginning of value", "unexpected end of JSON input").
#include <simdjson.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.h"
#include "wire/json.h"

namespace wire::detail {

namespace dom = simdjson::dom;

// The public node and cursor classes keep simdjson's element and iterators as raw bytes that are
// placed with new and never destroyed. These checks hold each type to at most two pointers' size,
// to bytewise copying and to trivial destruction, which is what lets that storage be copied and
// overwritten freely.
static_assert(sizeof(dom::element) <= 2 * sizeof(void*) &&
              std::is_trivially_copyable_v<dom::element> &&
              std::is_trivially_destructible_v<dom::element>);
static_assert(sizeof(dom::array::iterator) <= 2 * sizeof(void*) &&
              std::is_trivially_copyable_v<dom::array::iterator> &&
              std::is_trivially_destructible_v<dom::array::iterator>);
static_assert(sizeof(dom::object::iterator) <= 2 * sizeof(void*) &&
              std::is_trivially_copyable_v<dom::object::iterator> &&
              std::is_trivially_destructible_v<dom::object::iterator>);

// Views the opaque storage of the public classes as simdjson's own types.
struct NodeAccess {
  template <class T>
  static T& As(unsigned char* raw) {
    // std::launder is needed because the object was created by placement new inside a byte array,
    // and a plain cast of that array's address would not reach it.
    return *std::launder(reinterpret_cast<T*>(raw));
  }
  template <class T>
  static const T& As(const unsigned char* raw) {
    return *std::launder(reinterpret_cast<const T*>(raw));
  }
  static const dom::element& Elem(const JSONNode& n) { return As<dom::element>(n.raw_); }
  // Overwrites whatever element the node held without destroying it, which the trivially
  // destructible check above allows; each cursor step reuses the caller's node this way.
  static void Set(JSONNode& n, const dom::element& e) { new (n.raw_) dom::element(e); }

  // Precondition: the node is an array, since value_unsafe skips simdjson's check. Begin, end and
  // the count are taken once here, so Size answers before any Next call.
  static void InitArray(JSONArrayCursor& c, const JSONNode& n) {
    const dom::array arr = Elem(n).get_array().value_unsafe();
    new (c.cur_) dom::array::iterator(arr.begin());
    new (c.end_) dom::array::iterator(arr.end());
    c.size_ = arr.size();
  }
  // Copies the current element into `out`, then advances; at the end it returns false and leaves
  // `out` unchanged. The element points into the parser's document, so it is only valid while that
  // parse is.
  static bool NextArray(JSONArrayCursor& c, JSONNode& out) {
    auto& cur = As<dom::array::iterator>(c.cur_);
    const auto& end = As<dom::array::iterator>(c.end_);
    if (cur == end) return false;
    Set(out, *cur);
    ++cur;
    return true;
  }
  // Precondition: the node is an object; value_unsafe skips the check.
  static void InitObject(JSONObjectCursor& c, const JSONNode& n) {
    const dom::object obj = Elem(n).get_object().value_unsafe();
    new (c.cur_) dom::object::iterator(obj.begin());
    new (c.end_) dom::object::iterator(obj.end());
  }
  // The key view points into the parser's document, like the value, so it lives only as long as
  // that parse.
  static bool NextObject(JSONObjectCursor& c, std::string_view& key, JSONNode& value) {
    auto& cur = As<dom::object::iterator>(c.cur_);
    const auto& end = As<dom::object::iterator>(c.end_);
    if (cur == end) return false;
    key = cur.key();
    Set(value, cur.value());
    ++cur;
    return true;
  }
};

// NULL_VALUE breaks to the shared return below, so null and any type outside the listed cases both
// give kNull.
JSONKind JSONNode::Kind() const {
  switch (NodeAccess::Elem(*this).type()) {
    case dom::element_type::ARRAY:
      return JSONKind::kArray;
    case dom::element_type::OBJECT:
      return JSONKind::kObject;
    case dom::element_type::INT64:
      return JSONKind::kInt64;
    case dom::element_type::UINT64:
      return JSONKind::kUint64;
    case dom::element_type::DOUBLE:
      return JSONKind::kDouble;
    case dom::element_type::STRING:
      return JSONKind::kString;
    case dom::element_type::BOOL:
      return JSONKind::kBool;
    case dom::element_type::NULL_VALUE:
      break;
  }
  return JSONKind::kNull;
}

// The accessors read with value_unsafe, so callers must have checked Kind first; a mismatch is not
// reported here.
bool JSONNode::Bool() const { return NodeAccess::Elem(*this).get_bool().value_unsafe(); }
int64_t JSONNode::Int64() const { return NodeAccess::Elem(*this).get_int64().value_unsafe(); }
uint64_t JSONNode::Uint64() const { return NodeAccess::Elem(*this).get_uint64().value_unsafe(); }
double JSONNode::Double() const { return NodeAccess::Elem(*this).get_double().value_unsafe(); }
std::string_view JSONNode::String() const {
  return NodeAccess::Elem(*this).get_string().value_unsafe();
}

// The word that type errors print for the JSON side. The three number kinds share "number".
std::string_view JSONNode::Describe() const {
  switch (Kind()) {
    case JSONKind::kNull:
      return "null";
    case JSONKind::kBool:
      return "bool";
    case JSONKind::kInt64:
    case JSONKind::kUint64:
    case JSONKind::kDouble:
      return "number";
    case JSONKind::kString:
      return "string";
    case JSONKind::kArray:
      return "array";
    case JSONKind::kObject:
      return "object";
  }
  return "value";
}

// Text of a number for error messages; kinds that are not numbers fall back to Describe. Example:
// 3.0 stored as a double prints "3" with to_chars, so ".0" is appended to give "3.0", while 1e300
// prints "1e+300" and is kept as it is.
std::string JSONNode::NumberText() const {
  char buf[64];
  std::to_chars_result r{};
  switch (Kind()) {
    case JSONKind::kInt64:
      r = std::to_chars(buf, buf + sizeof buf, Int64());
      break;
    case JSONKind::kUint64:
      r = std::to_chars(buf, buf + sizeof buf, Uint64());
      break;
    case JSONKind::kDouble: {
      r = std::to_chars(buf, buf + sizeof buf, Double());
      std::string s(buf, r.ptr);
      // The text held a fraction or an exponent; keep it looking like a fraction.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return s;
    }
    default:
      return std::string(Describe());
  }
  return std::string(buf, r.ptr);
}

namespace {

void AppendCompactElem(std::string& out, const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const dom::array arr = e.get_array().value_unsafe();
      for (dom::element v : arr) {
        if (!first) out.push_back(',');
        first = false;
        AppendCompactElem(out, v);
      }
      out.push_back(']');
      break;
    }
    case dom::element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      const dom::object obj = e.get_object().value_unsafe();
      for (dom::key_value_pair kv : obj) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, kv.key);
        out.push_back(':');
        AppendCompactElem(out, kv.value);
      }
      out.push_back('}');
      break;
    }
    case dom::element_type::INT64:
      AppendInt(out, e.get_int64().value_unsafe());
      break;
    case dom::element_type::UINT64:
      AppendUint(out, e.get_uint64().value_unsafe());
      break;
    case dom::element_type::DOUBLE:
      AppendJSONDouble(out, e.get_double().value_unsafe(), 64);
      break;
    case dom::element_type::STRING:
      AppendJSONString(out, e.get_string().value_unsafe());
      break;
    case dom::element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      break;
    case dom::element_type::NULL_VALUE:
      out.append("null");
      break;
  }
}

}  // namespace

void JSONNode::AppendCompact(std::string& out) const {
  AppendCompactElem(out, NodeAccess::Elem(*this));
}

JSONArrayCursor::JSONArrayCursor(const JSONNode& array) { NodeAccess::InitArray(*this, array); }
size_t JSONArrayCursor::Size() const { return size_; }
bool JSONArrayCursor::Next(JSONNode& out) { return NodeAccess::NextArray(*this, out); }

JSONObjectCursor::JSONObjectCursor(const JSONNode& object) {
  NodeAccess::InitObject(*this, object);
}
bool JSONObjectCursor::Next(std::string_view& key, JSONNode& value) {
  return NodeAccess::NextObject(*this, key, value);
}

// Only the first error is kept. Example: what "string", struct_name "Cfg", path {"a","b"}, type
// "int" gives "json: cannot unmarshal string into Go struct field Cfg.a.b of type int". With an
// empty path, the value form is used and no field is named.
void DecodeState::TypeError(std::string_view what, std::string_view type_name) {
  if (err) return;
  std::string msg = "json: cannot unmarshal ";
  msg.append(what);
  if (path.empty()) {
    msg.append(" into Go value of type ");
  } else {
    msg.append(" into Go struct field ");
    msg.append(struct_name);
    for (const auto key : path) {
      msg.push_back('.');
      msg.append(key);
    }
    msg.append(" of type ");
  }
  msg.append(type_name);
  err = apperr::Plain(std::move(msg));
}

// Numbers are quoted with their text, so 3.5 aimed at int64 reads "number 3.5"; other kinds use
// their Describe word.
void DecodeState::NumberTypeError(const JSONNode& node, std::string_view type_name) {
  if (err) return;
  const JSONKind k = node.Kind();
  if (k == JSONKind::kInt64 || k == JSONKind::kUint64 || k == JSONKind::kDouble) {
    TypeError("number " + node.NumberText(), type_name);
  } else {
    TypeError(node.Describe(), type_name);
  }
}

// Case-insensitive only for ASCII letters; bytes at or above 0x80 must match exactly, and
// different lengths never match. Example: "ID" matches "id", but "É" does not match "é".
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// ---- Syntax check with the established error texts, run only when simdjson refuses a text ----

// The offending byte as the error texts quote it: a quoted character ('x', '\n', '\x01', 'é').
std::string QuoteChar(uint8_t c) {
  // Quote characters are handled before the switch because they need no further escaping logic. In
  // the default branch, any other byte is taken as the code point of the same value and written as
  // UTF-8, so a stray byte from a multi-byte sequence is quoted as a Latin-1 character.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        // The byte read as a Latin-1 character that is not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        AppendRune(s, c);
      }
    }
  }
  s += "'";
  return s;
}

// A single forward pass: i_ is the cursor into s_, and err_ holds the error the failing step
// recorded. Each instance is meant for one Run call.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view s) : s_(s) {}

  // Null when the text is one valid JSON value, else its syntax error.
  apperr::Error Run() {
    if (!value()) return err_;
    skipSpace();
    // Only whitespace may follow the value. For "1 2", the check stops at '2' with "invalid
    // character '2' after top-level value".
    if (i_ < s_.size()) return invalid("after top-level value");
    return nullptr;
  }

 private:
  // Counts open brackets, so the 10001st nested bracket fails.
  static constexpr size_t kMaxDepth = 10000;

  // eof and fail record the error and return false, so a step can end with `return eof();`.
  bool eof() {
    err_ = apperr::Plain("unexpected end of JSON input");
    return false;
  }
  bool fail(std::string_view context) {
    err_ = invalid(context);
    return false;
  }
  // Precondition: i_ < s_.size(), because the byte at i_ is quoted.
  apperr::Error invalid(std::string_view context) {
    return apperr::Plain("invalid character " + QuoteChar(static_cast<uint8_t>(s_[i_])) + " " +
                         std::string(context));
  }
  // Only these four bytes count as JSON whitespace; a form feed, for example, is reported as an
  // invalid character.
  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // One value with its nested values (iterative, so deep nesting cannot exhaust the stack).
  bool value() {
    // The stack holds the open brackets. The outer loop expects the start of a value, and the
    // inner loop runs after a complete value. Example: "[1,]" pushes '[', reads 1, takes ',' and
    // breaks out, and then ']' fails as "invalid character ']' looking for beginning of value".
    std::vector<char> stack;
    for (;;) {
      // Expecting the beginning of a value.
      skipSpace();
      if (i_ >= s_.size()) return eof();
      const char c = s_[i_];
      bool opened = false;
      if (c == '{' || c == '[') {
        ++i_;
        stack.push_back(c);
        if (stack.size() > kMaxDepth) {
          err_ = apperr::Plain("exceeded max depth");
          return false;
        }
        skipSpace();
        if (i_ >= s_.size()) return eof();
        // An empty {} or [] is popped at once and counts as a finished value (opened), so the
        // inner loop then looks at what follows it.
        if (c == '{') {
          if (s_[i_] == '}') {
            ++i_;
            stack.pop_back();
          } else {
            if (!key()) return false;
            continue;  // the member's value
          }
        } else {
          if (s_[i_] == ']') {
            ++i_;
            stack.pop_back();
          } else {
            continue;  // the first element
          }
        }
        opened = true;
      }
      if (!opened && !scalar()) return false;
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        skipSpace();
        if (i_ >= s_.size()) return eof();
        const char d = s_[i_];
        // Inside an object, a ',' must be followed by a key and colon; the break then returns to
        // the outer loop to read that member's value.
        if (stack.back() == '{') {
          if (d == ',') {
            ++i_;
            skipSpace();
            if (i_ >= s_.size()) return eof();
            if (!key()) return false;
            break;
          }
          if (d == '}') {
            ++i_;
            stack.pop_back();
            continue;
          }
          return fail("after object key:value pair");
        }
        if (d == ',') {
          ++i_;
          break;
        }
        if (d == ']') {
          ++i_;
          stack.pop_back();
          continue;
        }
        return fail("after array element");
      }
    }
  }

  // An object key and its colon; i_ is at the key's first byte.
  bool key() {
    // Callers have already checked that i_ is in range.
    if (s_[i_] != '"') return fail("looking for beginning of object key string");
    if (!string()) return false;
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] != ':') return fail("after object key");
    ++i_;
    return true;
  }

  bool scalar() {
    const char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return fail("looking for beginning of value");
  }

  // Only escapes and control bytes are checked here. Bytes at or above 0x20, including ones that
  // are not valid UTF-8, pass, and Sanitize rewrites those later.
  bool string() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return eof();
        const char e = s_[i_];
        if (e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't' || e == '\\' || e == '/' ||
            e == '"') {
          ++i_;
          continue;
        }
        if (e == 'u') {
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size()) return eof();
            if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
              return fail("in \\u hexadecimal character escape");
            }
          }
          continue;
        }
        return fail("in string escape code");
      }
      if (c < 0x20) return fail("in string literal");
      ++i_;
    }
    return eof();
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Precondition: scalar saw '-' or a digit. A leading '0' consumes only itself, so in "01" the
  // '1' is left for the caller and fails there, for example "after top-level value".
  bool number() {
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit()) return fail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit()) return fail("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      // The exponent sign is optional, but at least one digit must follow it.
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof();
      if (!digit()) return fail("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    return true;
  }

  // The first letter was already matched by scalar. Example: "nulx" fails with "invalid character
  // 'x' in literal null (expecting 'l')", and "nul" fails as unexpected end.
  bool literal(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != word[k]) {
        return fail("in literal " + std::string(word) + " (expecting " +
                    QuoteChar(static_cast<uint8_t>(word[k])) + ")");
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  apperr::Error err_;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rewrites what the decoder accepts but simdjson refuses: bytes that are not valid UTF-8 become
// U+FFFD, \u escapes of unpaired surrogates become \ufffd, and integers beyond 64 bits get a
// fraction so that they are read as floats. `s` passed SyntaxCheck.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // Toggled by each quote that is not escaped. Escapes are consumed two bytes or more at a time
  // below, so an escaped quote never toggles it.
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t size;
      const char32_t r = DecodeRune(s, i, size);
      // DecodeRune reports an invalid byte as kRuneError with size 1; only those bytes are
      // replaced, and valid sequences are copied whole.
      if (r == kRuneError && size == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.substr(i, size));
      }
      i += size;
      continue;
    }
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      // An integer beyond 64 bits is read as a float: a float member takes its nearest value,
      // an integer member refuses it with a type error, an unknown member ignores it.
      size_t j = i + (c == '-' ? 1 : 0);
      bool integral = true;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
                              s[j] == 'e' || s[j] == 'E' || s[j] == '+' || s[j] == '-')) {
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) integral = false;
        ++j;
      }
      const std::string_view token = s.substr(i, j - i);
      out.append(token);
      // Only all-digit tokens are checked. A negative value may reach 2^63 in magnitude. Example:
      // 18446744073709551616 overflows from_chars and gets ".0", and so does -9223372036854775809,
      // whose magnitude is 2^63+1.
      if (integral) {
        const std::string_view digits = token.substr(c == '-' ? 1 : 0);
        uint64_t v;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        const bool fits = r.ec == std::errc() && (c != '-' || v <= (uint64_t{1} << 63));
        if (!fits) out.append(".0");
      }
      i = j;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string && c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      auto hex4 = [&](size_t at) {
        int v = 0;
        for (size_t k = 0; k < 4; ++k) v = v * 16 + HexVal(s[at + k]);
        return v;
      };
      const int u = hex4(i + 2);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 11 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
          const int lo = hex4(i + 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
            continue;
          }
        }
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      out.append(s.substr(i, 6));
      i += 6;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Texts above this size are parsed with a parser of their own, so a thread does not keep a
// large parser's buffers after one big request.
constexpr size_t kKeepParserLimit = 8 << 20;

}  // namespace

// The walk callback sees the root node only for the duration of the call, since the parser may be
// reused afterwards. Because the callback returns nothing, decode errors have to travel through
// ctx.
apperr::Error ParseAndWalk(std::string_view json, void (*walk)(const JSONNode&, void*), void* ctx) {
  thread_local dom::parser kept_parser;
  // A member's own decode function (wire::Codec) may decode JSON while the document that holds
  // it is still being walked: that inner decode must not reuse the parser whose document the
  // outer walk reads.
  thread_local bool kept_in_use = false;
  // Clears kept_in_use on every return path, including the error returns. The flag pointer stays
  // null when a parser of its own is used, so a nested call never clears the outer call's mark.
  struct Release {
    bool* flag;
    ~Release() {
      if (flag) *flag = false;
    }
  } release{nullptr};
  std::unique_ptr<dom::parser> own_parser;
  dom::parser* parser = &kept_parser;
  // A private parser is used for large texts and for nested decodes that arrive while the kept
  // parser is in use.
  if (json.size() > kKeepParserLimit || kept_in_use) {
    own_parser = std::make_unique<dom::parser>();
    parser = own_parser.get();
  } else {
    kept_in_use = true;
    release.flag = &kept_in_use;
  }
  dom::element root;
  // The final true argument tells simdjson it may copy the input into its own padded buffer, since
  // a string_view carries no padding.
  auto error = parser->parse(json.data(), json.size(), true).get(root);
  std::string sanitized;
  if (error) {
    // Syntax errors take precedence over simdjson's codes, so "[1," reports "unexpected end of
    // JSON input". Only text that passes this check, but which simdjson still refuses for UTF-8,
    // string or number reasons, is retried in sanitized form.
    if (auto syntax = SyntaxCheck(json).Run()) return syntax;
    if (error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR ||
        error == simdjson::NUMBER_ERROR) {
      sanitized = Sanitize(json);
      error = parser->parse(sanitized.data(), sanitized.size(), true).get(root);
    }
    // Covers errors left after the retry or never retried. A NUMBER_ERROR that survives sanitizing
    // is reported as out of range.
    if (error == simdjson::DEPTH_ERROR) return apperr::Plain("exceeded max depth");
    if (error == simdjson::NUMBER_ERROR) {
      return apperr::Plain("json: cannot unmarshal number out of range into Go value");
    }
    if (error) {
      return apperr::Plain(std::string("json: cannot decode value: ") +
                           simdjson::error_message(error));
    }
  }
  JSONNode node;
  // `sanitized` is declared outside the error branch, so when the retry parsed it, it outlives the
  // walk below.
  NodeAccess::Set(node, root);
  walk(node, ctx);
  return nullptr;
}

}  // namespace wire::detail
