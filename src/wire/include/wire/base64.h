// Base64 in the two alphabets the service meets: the standard one with padding (byte strings in
// JSON bodies) and the URL-safe one without padding (the segments of a JSON Web Token).
// Stateless; safe from any thread; never blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"

namespace wire {

// Appends the standard, padded Base64 of `size` bytes at `data` to `out`.
void AppendBase64(std::string& out, const uint8_t* data, size_t size);
// The standard, padded Base64 of `data`.
std::string Base64Encode(std::string_view data);

// Decodes standard Base64 with padding into `out` (replaced only on success). Line feeds and
// carriage returns anywhere are skipped. A byte outside the alphabet, a misplaced or missing pad
// or data after the pad fails with "illegal base64 data at input byte N", N the offset of the
// fault in `src`.
apperr::Error DecodeBase64(std::string_view src, std::vector<uint8_t>& out);

// Decodes unpadded URL-safe Base64 ("-" and "_" for 62 and 63) and accepts only the one
// canonical spelling of each byte string: no "=" anywhere, no length of the form 4k+1, and the
// unused low bits of the last character zero. So two texts decode to the same bytes only when
// they are the same text. Errors: "illegal base64 data at input byte N".
apperr::Result<std::string> DecodeBase64URLStrict(std::string_view src);

}  // namespace wire
