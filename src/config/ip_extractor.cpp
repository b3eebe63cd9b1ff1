/*
 * Builds the HTTP client-address extractor named by the global site.ipResolver setting.
 */
#include "config/ip_extractor.h"

#include "config/config.h"

namespace hx {

Result<http::IPExtractor> HxGetConfiguredIPExtractor() { return http::IPExtractorFor(GlobalConfig().site.ip_resolver); }

}  // namespace hx
