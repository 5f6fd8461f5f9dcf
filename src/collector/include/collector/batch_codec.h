// The journal's form of an accepted file batch: a format byte, the route's version and the
// batch's fields in a compact binary layout (little-endian integers, length-prefixed texts).
// Unlike the JSON form it keeps every byte of a text as it came, so a batch read back from the
// journal is the very batch that was accepted. Plain functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "apperr/result.h"
#include "collector/ingest.h"
#include "datastore/file_info.h"

namespace collector {

std::string EncodeJournalBatch(APIVersion version, const datastore::FilesBulkDataJSON& batch);

// The version and batch of an entry made by EncodeJournalBatch; an error when the bytes are not
// one (an unknown format byte, a short or overlong entry).
apperr::Result<std::pair<APIVersion, datastore::FilesBulkDataJSON>> DecodeJournalBatch(
    std::string_view entry);

// About how many bytes `batch` takes in memory once decoded: what the intake counts against its
// memory bound.
size_t ApproxBatchBytes(const datastore::FilesBulkDataJSON& batch);

}  // namespace collector
