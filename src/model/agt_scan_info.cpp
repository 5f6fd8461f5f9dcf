/*
 * Decodes scanner-settings JSON by passing it to the generic record decoder.
 */
#include "model/agt_scan_info.h"

#include "wire/json.h"

namespace model {

apperr::Error UnmarshalAgtScanInfo(std::string_view json, AgtScanInfo& out) {
  return wire::Unmarshal(json, out);
}

}  // namespace model
