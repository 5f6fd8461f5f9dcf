// Fuzzes the JSON decoding of every record the agents and the suite post to the collector's
// routes: file batches, volume summaries, the skip-volume body, scan status, epochs, run reports
// and run-status queries, registration metadata and the scanner-settings bodies.
//
// The first byte picks the record, the rest is the body. Besides "no crash, no undefined
// behaviour, no leak", every record the plain codec accepted must survive a second trip: its
// encoding decodes again without error and encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/epochs.h"
#include "collector/registration.h"
#include "collector/runs.h"
#include "collector/settings.h"
#include "collector/summaries.h"
#include "datastore/file_info.h"
#include "datastore/records.h"
#include "model/agt_scan_info.h"
#include "model/schedule.h"
#include "wire/format.h"
#include "wire/json.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// Decodes `body` as T with the plain codec; when that succeeds, checks the second trip.
template <class T>
void Decode(std::string_view body) {
  T first;
  if (wire::Unmarshal(body, first)) return;
  const std::string encoded = wire::Marshal(first);
  T second;
  if (apperr::Error err = wire::Unmarshal(encoded, second)) {
    Fail("an encoded record does not decode", encoded, wire::Sprintf("%v", err));
  }
  const std::string again = wire::Marshal(second);
  if (again != encoded) Fail("a record changes on its second trip", encoded, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      Decode<datastore::FilesBulkDataJSON>(body);
      break;
    case 1:
      Decode<datastore::VolMetadataJSON>(body);
      break;
    case 2:
      Decode<collector::SkipVolume>(body);
      break;
    case 3:
      Decode<datastore::VolumeScanStatus>(body);
      break;
    case 4:
      Decode<collector::EpochReq>(body);
      break;
    case 5:
      Decode<datastore::ScannerRun>(body);
      break;
    case 6:
      Decode<collector::AgentReq>(body);
      break;
    case 7:
      Decode<collector::ScannerRunStatusReq>(body);
      break;
    case 8:
      Decode<collector::AgentFdnInfo>(body);
      break;
    case 9: {
      // Registration: the times and the schedule have reading rules of their own.
      datastore::ServerMetadataJSON agent;
      if (!collector::UnmarshalServerMetadataJSON(body, agent)) {
        (void)collector::MarshalServerMetadataJSON(agent);
      }
      break;
    }
    case 10: {
      // Scanner settings, default or one agent's, with the schedule's strict "type".
      model::AgtScanInfo info;
      if (!model::UnmarshalAgtScanInfo(body, info)) (void)wire::Marshal(info);
      break;
    }
    case 11: {
      model::ScheduleT schedule;
      if (!model::UnmarshalScheduleT(body, schedule)) (void)wire::Marshal(schedule);
      break;
    }
  }
  return 0;
}
