#pragma once
// The file ids of the directories a share walk has met, to find a directory that is reached a
// second time (a link back to itself or to a parent, which a server that follows links lists
// as an ordinary directory).
//
// An open-addressing set of 64-bit ids, 8 bytes a slot and at most half full, so that a share
// with a million directories costs about 16 MB. Id 0 means "unknown" and is never held. Beyond
// kMaxIds ids the set stops growing and Insert reports every further id as new: the walk then
// relies on its depth bound alone.
//
// Thread contract: one thread uses one set.
#include <cstddef>
#include <cstdint>
#include <vector>

class MvDirectoryIds {
 public:
  static constexpr size_t kMaxIds = size_t{1} << 22;

  // False when id was already held; true when it is new (inserted, unless 0 or the set is full).
  bool Insert(uint64_t id);
  bool Contains(uint64_t id) const;
  size_t Count() const { return count_; }

 private:
  size_t SlotOf(uint64_t id) const;
  void Grow();

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};
