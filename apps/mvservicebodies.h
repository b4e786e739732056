#pragma once
// The worker bodies of the five services. Each runs on the service's own thread, is launched with
// the running flag already raised and ends with MvService::FinishWorker().
class MvService;

void PingServiceBody(MvService* service);
void IndexServiceLoop(MvService* service);
void IpMapServiceBody(MvService* service);
void MaintServiceBody(MvService* service);
void SearchMonitorBody(MvService* service);
