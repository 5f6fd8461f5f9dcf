#include "source_name.h"

#include "applog/testing.h"
#include "wire/format.h"

namespace applog {
namespace {

// Cuts a compiler's pretty function text ("void ns::Type::Fn(int) const [with T = int]") down
// to the qualified name ("ns::Type::Fn"). Lambdas keep the name of the enclosing function.
std::string_view TrimFunction(std::string_view pretty) {
  // The name ends at the first '(' outside template brackets, skipping "operator()" and the
  // like; the return type ends at the last space outside brackets before that.
  int angle = 0;
  int paren = 0;
  size_t name_begin = 0;
  size_t name_end = pretty.size();
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') {
      // "operator<", "operator<<", "operator<=" are names, not brackets.
      if (i >= 8 && pretty.substr(i - 8, 8) == "operator") {
        while (i + 1 < pretty.size() && (pretty[i + 1] == '<' || pretty[i + 1] == '=')) ++i;
        continue;
      }
      ++angle;
    } else if (c == '>') {
      if (i >= 8 && pretty.substr(i - 8, 8) == "operator") continue;
      if (i > 0 && pretty[i - 1] == '-') continue;  // "operator->"
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      if (paren == 0 && i + 1 < pretty.size() && (pretty[i + 1] == '*' || pretty[i + 1] == '&')) {
        // "void (* ns::get())(int)": a function returning a function pointer; its name is
        // inside these parentheses.
        name_begin = i + 2;
        ++i;
        continue;
      }
      if (paren == 0) {
        if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && i + 1 < pretty.size() &&
            pretty[i + 1] == ')') {
          ++i;  // "operator()" is a name
          continue;
        }
        name_end = i;
        break;
      }
      ++paren;
    } else if (c == ')' && angle == 0) {
      if (paren > 0) --paren;
    } else if (c == ' ' && angle == 0 && paren == 0) {
      // A space outside brackets ends the return type, unless it belongs to
      // "operator new" and the like, which are rare enough to keep whole.
      if (!(i >= 8 && pretty.substr(i - 8, 8) == "operator")) name_begin = i + 1;
    }
  }
  std::string_view name = pretty.substr(name_begin, name_end - name_begin);
  // Pointer and reference marks of the return type sit right before the name.
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  return name;
}

}  // namespace

std::string SourceText(const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  std::string_view fn = loc.function_name() ? loc.function_name() : "";
  if (loc.line() == 0 || file.empty()) return "???:???:0";
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string_view name = TrimFunction(fn);
  if (name.empty()) name = "???";
  return wire::Sprintf("%s:%s:%d", file, name, loc.line());
}

namespace testing {
std::string FunctionName(std::string_view pretty) { return std::string(TrimFunction(pretty)); }
}  // namespace testing

}  // namespace applog
