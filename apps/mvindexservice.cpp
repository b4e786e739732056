// Index service: crawls every machine of the machine map that is due.
#include "apps/mvservicebodies.h"
#include "apps/mvservicehost.h"

void IndexServiceLoop(MvService* service) {
  MvServiceHost& host = MvHost();
  MvCycleLoop loop{
      "&R&[ * &0&Indexer Service Stopped &R& * ]\n",
      "&R&[ * &0&Indexer Service Stopped &R& * ]\n",
      "---- Indexer Started -----\n",
      "---- Indexer Halted -----\n",
      60,
      true,
      true,
      [&host] { return host.GetMachineMapCount(); },
      [](uint32_t) {},
  };
  RunCycleLoop(*service, loop);
}
