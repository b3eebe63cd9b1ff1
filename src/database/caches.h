// The record caches of the storage layer (users, user properties, contact
// records, communities, members, community properties, community services),
// created together at start-up with the sizes under tuning.caches. Until set
// up, each cache is created on first use with its default size, which keeps
// tools and tests simple. Thread-safe.
#pragma once

#include <functional>

#include "util/error.h"

namespace hx {

struct RecordCacheSizes {
  long long users = 100, user_props = 100, contact_info = 100, communities = 50, members = 250,
            community_props = 100, services = 50;
};

// Creates every cache; a size of 0 or less is an error that stops start-up.
Result<void> SetupRecordCaches(const RecordCacheSizes& sizes);
// The sizes from the configuration (tuning.caches).
RecordCacheSizes ConfiguredCacheSizes();

// Everything the storage layer runs beside the pool, for SetupDb: creates
// the record caches from the configuration, starts the audit writer and the
// IP-ban sweeper. Returns the stop function (sweeper first, then the audit
// writer, which writes out every queued record), or the error that must
// stop start-up (a bad cache size, a broken built-in definition).
Result<std::function<void()>> SetupStorageLayer();

// Empties every cache and in-memory table of the storage layer (tests).
void ResetStorageForTesting();

}  // namespace hx
