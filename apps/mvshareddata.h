#pragma once
// The two bytes through which the console and the search front end hand state over: the control
// block's searching-enabled byte and each search monitor slot's in-use byte. Both are touched by
// several threads and by the front end's process, so every access is atomic.
//
// Slot protocol: the front end writes a free slot's origin and request, then sets in-use with
// release ordering; the console reads in-use with acquire ordering (so it sees the finished texts),
// shows the entry, and frees the slot with a release store of 0 (so the front end, reading in-use
// with acquire, may reuse the slot only after the console has finished with it).
#include <atomic>
#include <cstdint>

#include "store/mvrecords.h"

inline bool LoadSearchingEnabled(ControlBlock& control) {
  return std::atomic_ref<uint8_t>(control.SearchingEnabled).load() != 0;
}

inline void StoreSearchingEnabled(ControlBlock& control, bool enabled) {
  std::atomic_ref<uint8_t>(control.SearchingEnabled).store(enabled ? 1 : 0);
}

// Inverts the byte in one step (the scan control panel's button).
inline void ToggleSearchingEnabled(ControlBlock& control) {
  std::atomic_ref<uint8_t> byte(control.SearchingEnabled);
  uint8_t seen = byte.load();
  while (!byte.compare_exchange_weak(seen, seen == 0 ? 1 : 0)) {
  }
}

// True when the slot holds an entry the front end has finished writing.
inline bool SlotInUse(SearchMonitorSlot& slot) {
  return std::atomic_ref<uint8_t>(slot.InUse).load(std::memory_order_acquire) != 0;
}

// The console's side: the entry has been shown, the slot is free again.
inline void FreeSlot(SearchMonitorSlot& slot) {
  std::atomic_ref<uint8_t>(slot.InUse).store(0, std::memory_order_release);
}

// The front end's side (and the tests playing it): after the texts are written.
inline void MarkSlotInUse(SearchMonitorSlot& slot) {
  std::atomic_ref<uint8_t>(slot.InUse).store(1, std::memory_order_release);
}
