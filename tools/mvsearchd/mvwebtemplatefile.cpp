/*
 * Hands out the page template through an atomically swapped shared pointer, so a request keeps the
 * template it got while Current loads a newer one.
 */
#include "tools/mvsearchd/mvwebtemplatefile.h"

#include <sys/stat.h>

#include <chrono>

namespace mvweb {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TemplateFile::TemplateFile(std::string path) : path_(std::move(path)) {
  // The stamp is taken before the load, so a file changed in between still differs at the next
  // look and is loaded again.
  stamp_ = Look();
  page_.store(std::make_shared<const PageTemplate>(LoadTemplate(path_)));
  lastLookMs_.store(NowMs());
}

TemplateFile::Stamp TemplateFile::Look() const {
  struct stat st {};
  // A file that cannot be looked at has the stamp -1, -1, -1, so its vanishing counts as a change.
  if (stat(path_.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const PageTemplate> TemplateFile::Current() {
  const int64_t now = NowMs();
  if (now - lastLookMs_.load(std::memory_order_relaxed) >= 1000 && !looking_.exchange(true)) {
    lastLookMs_.store(now, std::memory_order_relaxed);
    const Stamp stamp = Look();
    if (!(stamp == stamp_)) {
      stamp_ = stamp;
      page_.store(std::make_shared<const PageTemplate>(LoadTemplate(path_)));
    }
    looking_.store(false);
  }
  return page_.load();
}

}  // namespace mvweb
