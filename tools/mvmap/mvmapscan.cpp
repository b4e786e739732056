#include "tools/mvmap/mvmapscan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "netutils/mvnupinger/mvnupinger.h"
#include "tools/common/mvaddressrange.h"

namespace mvmap {

std::vector<ScanFind> ScanAddresses(const std::vector<uint32_t>& addresses,
                                    const std::function<void(size_t, size_t)>& progress) {
  std::vector<ScanFind> finds(addresses.size());
  std::vector<char> answered(addresses.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<size_t> probed{0};
  std::atomic<size_t> answers{0};
  std::mutex mutex;
  std::condition_variable done;

  const auto worker = [&] {
    MvNuPinger probe;
    for (size_t i; (i = next.fetch_add(1)) < addresses.size();) {
      const std::string text = AddressText(addresses[i]);
      if (probe.EchoByAddress(text.c_str())) {
        ScanFind& find = finds[i];
        find.address = addresses[i];
        char name[256] = {};
        if (probe.ReverseLookup(name, sizeof name, text.c_str())) find.hostName = name;
        char netbios[32] = {};
        if (probe.NetBiosName(netbios, sizeof netbios, text.c_str())) find.machineName = netbios;
        answered[i] = 1;
        answers.fetch_add(1);
      }
      probed.fetch_add(1);
      std::lock_guard lock(mutex);
      done.notify_one();
    }
  };
  const size_t threads = std::min(addresses.size(), kMostInFlight);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  {
    std::unique_lock lock(mutex);
    while (probed.load() < addresses.size()) {
      progress(probed.load(), answers.load());
      done.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  for (std::thread& t : pool) t.join();
  progress(probed.load(), answers.load());

  std::vector<ScanFind> result;
  for (size_t i = 0; i < addresses.size(); ++i)
    if (answered[i] != 0) result.push_back(std::move(finds[i]));
  return result;
}

}  // namespace mvmap
