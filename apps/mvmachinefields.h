#pragma once
// The machine map fields that one thread writes while another reads them for the operator's views
// (`mvctl status` on the controlling thread): Online (ping service), LastIndexed (index service)
// and ScanFlag (maintenance run). Each access is a relaxed atomic one; the views need no ordering
// between fields. MachineName has the host's lock instead (CopyMachineName/StoreMachineName).
#include <atomic>
#include <cstdint>

#include "store/mvrecords.h"

inline uint8_t LoadMachineOnline(MachineMapRecord& record) {
  return std::atomic_ref<uint8_t>(record.Online).load(std::memory_order_relaxed);
}
inline void StoreMachineOnline(MachineMapRecord& record, uint8_t online) {
  std::atomic_ref<uint8_t>(record.Online).store(online, std::memory_order_relaxed);
}
inline int32_t LoadLastIndexed(MachineMapRecord& record) {
  return std::atomic_ref<int32_t>(record.LastIndexed).load(std::memory_order_relaxed);
}
inline void StoreLastIndexed(MachineMapRecord& record, int32_t when) {
  std::atomic_ref<int32_t>(record.LastIndexed).store(when, std::memory_order_relaxed);
}
inline int32_t LoadScanFlag(MachineMapRecord& record) {
  return std::atomic_ref<int32_t>(record.ScanFlag).load(std::memory_order_relaxed);
}
inline void StoreScanFlag(MachineMapRecord& record, int32_t flag) {
  std::atomic_ref<int32_t>(record.ScanFlag).store(flag, std::memory_order_relaxed);
}
