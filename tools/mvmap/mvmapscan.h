#pragma once
// mvmap scan: which addresses of a subnet answer the project's own probe (echo, reverse name,
// NetBIOS name), with the probes of the addresses in flight together (MvProbeFlight, as many at a
// time as MvProbeLimits::recordsInFlight allows: a /24 all at once by default).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mvmap {

struct ScanFind {
  uint32_t address;        // host order
  std::string hostName;    // reverse look-up (or the NetBIOS name the probe falls back to)
  std::string machineName; // NetBIOS name, empty when none answered
};

// Probes every address; calls progress(probed, answered) now and then. Finds come back in address
// order. False when no echo can be sent (no ICMP socket).
bool ScanAddresses(const std::vector<uint32_t>& addresses,
                   const std::function<void(size_t probed, size_t answered)>& progress, std::vector<ScanFind>* finds);

}  // namespace mvmap
