// The transaction of one upsert batch: which failures end it, and the batch's connection noting
// them.
#include <string>
#include <string_view>

#include "upsert_internal.h"

namespace datastore::upsert_internal {

bool endsTransaction(const apperr::Error& err) {
  return IsConnectionFailure(err) || isDeadlock(err);
}

bool BatchRows::Next() {
  if (inner_->Next()) return true;
  if (auto err = inner_->Err()) conn_.Note(err);
  return false;
}

apperr::Error brokenBatch(const BatchConn& conn) {
  if (!conn.Broken()) return nullptr;
  static constexpr std::string_view kMsg = "Update to file info table failed";
  auto err = apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), conn.Broken());
  Log(kCreate, err).Errorf("%s", kMsg);
  return err;
}

}  // namespace datastore::upsert_internal
