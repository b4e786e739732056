#pragma once
// The five concrete services. Only the host's source file creates them; everything else uses
// MvService through the host.
#include "apps/mvservice.h"
#include "apps/mvservicebodies.h"

#define MV_DECLARE_SERVICE(Class, Body)                        \
  class Class final : public MvService {                       \
   public:                                                     \
    ~Class() override = default;                               \
    void StartThread() override { LaunchWorker(&Body); }       \
  };

MV_DECLARE_SERVICE(MvPingService, PingServiceBody)
MV_DECLARE_SERVICE(MvIndexService, IndexServiceLoop)
MV_DECLARE_SERVICE(MvIpMapService, IpMapServiceBody)
MV_DECLARE_SERVICE(MvMaintService, MaintServiceBody)
MV_DECLARE_SERVICE(MvSearchMonitorService, SearchMonitorBody)

#undef MV_DECLARE_SERVICE
