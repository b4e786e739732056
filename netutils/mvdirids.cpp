/*
 * Keeps ids in a linear-probing hash table where 0 marks an empty slot; growing before the table
 * passes half full guarantees that a probe ends.
 */
#include "netutils/mvdirids.h"

namespace {
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

size_t MvDirectoryIds::SlotOf(uint64_t id) const {
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(Mix(id)) & mask;
  while (slots_[i] != 0 && slots_[i] != id) i = (i + 1) & mask;
  return i;
}

bool MvDirectoryIds::Contains(uint64_t id) const {
  if (id == 0 || slots_.empty()) return false;
  return slots_[SlotOf(id)] == id;
}

bool MvDirectoryIds::Insert(uint64_t id) {
  if (id == 0) return true;
  if (Contains(id)) return false;
  if (count_ >= kMaxIds) return true;
  // The 33rd id in 64 slots gives 66 > 64, so the table doubles first.
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  slots_[SlotOf(id)] = id;
  ++count_;
  return true;
}

void MvDirectoryIds::Grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  // Sizes stay powers of two, which SlotOf's mask needs.
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (uint64_t id : old)
    if (id != 0) slots_[SlotOf(id)] = id;
}
