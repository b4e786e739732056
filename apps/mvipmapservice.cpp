// IP map maintenance service: refreshes the names of the machines of the machine map.
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"

void IpMapServiceBody(MvService* service) {
  MvServiceHost& host = MvHost();
  MvCycleLoop loop{
      "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n",
      "&R&[ * &0&IP Map Maint Service Stopped &R& * ]\n",
      "---- IP Mapper Maint Started -----\n",
      "---- IP Mapper Maint Halted -----\n",
      60,
      false,
      false,
      [&host] { return host.GetMachineMapCount(); },
      [](uint32_t) {},
  };
  RunCycleLoop(*service, loop);
}
