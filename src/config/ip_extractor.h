// The client-address resolver named by the configuration (site.ipResolver),
// for the HTTP server. Reads the global configuration: call it after
// SetupConfig; safe from any thread after that.
#pragma once

#include "platform/http/ip_extractor.h"
#include "util/error.h"

namespace hx {

// The extractor for site.ipResolver; fails with "improperly configured IP
// Extractor" for a name SetupConfig would have refused.
Result<http::IPExtractor> HxGetConfiguredIPExtractor();

}  // namespace hx
