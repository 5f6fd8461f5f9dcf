// Text formatting for log and error texts: Sprintf with the service's conversions, and
// SprintList for print-style messages ("[a b c]"). The service's own texts are written in this
// notation, and peers read what it produces, so the forms below are fixed.
//
// Verbs: %v (default form), %+v (records with field names), %s, %d, %u (decimal), %q (quoted),
// %t, %p, %x/%X, %o, %b, %c, %e, %f, %g, %T, %%; flags + - # space 0, width and precision
// (also as *). A verb that does not fit its argument, a missing or an extra argument is written
// in place as a marker naming the verb and the argument: %!d(string=x), %!v(MISSING),
// %!(EXTRA int=1).
//
// Default forms: text as is; integers in decimal; true/false; apperr::Error as its text or
// <nil>; nullptr <nil>; std::vector as [a b]; std::map as map[k:v k2:v2]; records as {v1 v2}
// ({Name1:v1 Name2:v2} with %+v); std::optional as its value or <nil>;
// std::chrono durations as duration text ("1h2m3.5s", wire/duration.h); other pointers (raw,
// shared_ptr, unique_ptr) as a 0x-hex address or <nil>.
// Other types opt in with an ADL-found `void FormatValue(wire::Printer&, const T&, wire::Verb)`.
//
// The code is split by concern: wire/printer.h (the printer and its primitives),
// wire/format_value.h (which primitive writes which C++ type), format_parse.cpp (the format
// text), format_verbs.cpp (the verbs), format_text.cpp (quoting and number texts).
//
// Arguments are passed type-erased by reference: a call allocates nothing but its result.
// All functions are safe from any thread; nothing blocks.
#pragma once

#include <string>
#include <string_view>

#include "wire/format_value.h"
#include "wire/printer.h"

namespace wire {

// Writes `format` with its conversions replaced by the arguments, in order (see above).
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  if constexpr (sizeof...(A) == 0) {
    detail::Sprintf(out, format, nullptr, 0);
  } else {
    const detail::FormatArg erased[] = {detail::MakeArg(args)...};
    detail::Sprintf(out, format, erased, sizeof...(A));
  }
  return out;
}

// "[a b c]": every argument in its %v form, separated by spaces, in square brackets.
template <class... A>
std::string SprintList(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    detail::SprintList(out, nullptr, 0);
  } else {
    const detail::FormatArg erased[] = {detail::MakeArg(args)...};
    detail::SprintList(out, erased, sizeof...(A));
  }
  return out;
}

}  // namespace wire
