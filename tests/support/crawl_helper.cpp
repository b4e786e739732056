// The test programs are not beside the console: the index services they run start the crawl
// helper this build made.
#include "apps/mvcrawlapart.h"

namespace {
struct UseBuiltCrawlHelper {
  UseBuiltCrawlHelper() { CrawlHelperPathForTests() = MV_CRAWL_HELPER; }
} g_useBuiltCrawlHelper;
}  // namespace
