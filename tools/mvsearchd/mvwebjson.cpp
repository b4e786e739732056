/*
 * Builds the JSON text by joining strings, without a JSON library. Text values go through
 * JsonString, which supplies the quotes as well, while numbers and booleans are written bare.
 * Field names and punctuation are literals here, so a new field must bring its own comma.
 */
#include "tools/mvsearchd/mvwebjson.h"

#include "tools/mvsearchd/mvwebtext.h"

#include <algorithm>

namespace mvweb {

std::string RenderJson(const WebQuery& query, const WebResults& results) {
  // Rounds up: with 50 hits a page, 101 hits give (101 + 49) / 50 = 3 pages, and no hits give 0.
  const uint64_t pages = (results.total + kHitsPerPage - 1) / kHitsPerPage;
  const std::string category = query.category == kAllCategories ? "all" : CategoryParam(query.category);
  std::string out = "{\"query\":" + JsonString(query.text) + ",\"category\":" + JsonString(category) +
                    ",\"page\":" + std::to_string(query.page) + ",\"pageSize\":" + std::to_string(kHitsPerPage) +
                    ",\"total\":" + std::to_string(results.total) + ",\"pages\":" + std::to_string(pages) +
                    ",\"hits\":[";
  // The comma goes before each hit but the first, so an empty list stays a valid "[]".
  bool first = true;
  for (const WebHit& hit : results.hits) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + JsonString(hit.name) + ",\"size\":" + std::to_string(hit.size) +
           ",\"category\":" + JsonString(CategoryParam(hit.category)) + ",\"machine\":" + JsonString(hit.machine) +
           ",\"address\":" + JsonString(hit.address) +
           ",\"exceptionName\":" + (hit.exceptionName.empty() ? std::string("null") : JsonString(hit.exceptionName)) +
           ",\"online\":" + (hit.online ? "true" : "false") + ",\"ftp\":" + (hit.ftp ? "true" : "false") +
           ",\"path\":" + JsonString(hit.path) +
           ",\"folder\":" + JsonString(hit.path.substr(0, std::min(hit.nameAt, hit.path.size()))) +
           ",\"byFolder\":" + (hit.byFolder ? "true" : "false") +
           ",\"url\":" + JsonString(HitUrl(hit.path, hit.ftpServer)) + "}";
  }
  return out + "]}";
}

// The status is repeated in the body, so a client can read it from the JSON alone.
std::string RenderJsonError(int status, const std::string& reason) {
  return "{\"error\":" + JsonString(reason) + ",\"status\":" + std::to_string(status) + "}";
}

}  // namespace mvweb
