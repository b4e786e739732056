#pragma once
// The machines whose runs are under way now, for the operator's status: each run is listed from its
// start to its end (Entry), in the order they began.
//
// Thread contract: any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class MvCrawlsNow {
 public:
  class Entry {
   public:
    Entry(MvCrawlsNow& owner, const char* name) : owner_(owner), id_(owner.Add(name)) {}
    ~Entry() { owner_.Remove(id_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    MvCrawlsNow& owner_;
    const unsigned long id_;
  };

  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& run : runs_) names.push_back(run.name);
    return names;
  }

 private:
  struct Run {
    unsigned long id;
    std::string name;
  };
  unsigned long Add(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back({++nextId_, name});
    return nextId_;
  }
  void Remove(unsigned long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [id](const Run& r) { return r.id == id; }), runs_.end());
  }

  mutable std::mutex mutex_;
  unsigned long nextId_ = 0;
  std::vector<Run> runs_;
};
