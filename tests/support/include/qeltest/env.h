// Access to the real servers that scripts/test-servers.sh starts for the
// integration tier. The variables are exported by scripts/test.sh; a test that
// needs one and does not find it fails loudly instead of passing vacuously.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qeltest {

// Returns the value of the environment variable `name`, failing the current
// test (fatally, from a test body or fixture) when it is unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    ADD_FAILURE() << "environment variable " << name
                  << " is unset: run the integration tier through scripts/test.sh";
    return {};
  }
  return v;
}

}  // namespace qeltest
