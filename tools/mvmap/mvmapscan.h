#pragma once
// mvmap scan: which addresses of a subnet answer the project's own probe (MvNuPinger: echo, reverse
// name, NetBIOS name), with the probes of all addresses in flight together (at most
// kMostInFlight at a time, each on a thread of its own with its own probe).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mvmap {

constexpr size_t kMostInFlight = 256;

struct ScanFind {
  uint32_t address;        // host order
  std::string hostName;    // reverse look-up (or the NetBIOS name the probe falls back to)
  std::string machineName; // NetBIOS name, empty when none answered
};

// Probes every address; calls progress(probed, answered) from the calling thread now and then.
// Finds come back in address order.
std::vector<ScanFind> ScanAddresses(const std::vector<uint32_t>& addresses,
                                    const std::function<void(size_t probed, size_t answered)>& progress);

}  // namespace mvmap
