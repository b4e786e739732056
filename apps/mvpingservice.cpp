// Ping service: marks every machine of the search machine database online or offline.
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"

void PingServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvCycleLoop loop{
      "&R&[ * &0&Ping Service Stopped &R& * ]\n",
      "&R&[ * &0&Pinger Service Stopped &R& * ]\n",
      "---- MoravelPinger Started -----\n",
      "---- MoravelPinger Halted -----\n",
      120,
      false,
      false,
      [&host] { return host.GetSearchMachineCount(); },
      [](uint32_t) {},
  };
  RunCycleLoop(*service, loop);
}
