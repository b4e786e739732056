#pragma once
// The page template as the operator keeps it in data/SearchTemplate.html: read at start and read
// again when the file changes (looked at no more than once a second), so an edited template is
// served without a restart.
//
// Thread contract: Current is called from every request thread. At most one of them looks at the
// file at a time; the others go on with the template they have, so none waits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/mvsearchd/mvwebpage.h"

namespace mvweb {

class TemplateFile {
 public:
  explicit TemplateFile(std::string path);
  std::shared_ptr<const PageTemplate> Current();

 private:
  struct Stamp {
    int64_t inode = -1, size = -1, mtimeNs = -1;
    bool operator==(const Stamp&) const = default;
  };
  Stamp Look() const;

  std::string path_;
  std::atomic<std::shared_ptr<const PageTemplate>> page_;
  std::atomic<int64_t> lastLookMs_{0};
  std::atomic<bool> looking_{false};
  Stamp stamp_;  // written only by the thread that holds looking_
};

}  // namespace mvweb
