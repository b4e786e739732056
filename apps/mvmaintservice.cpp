// Maintenance service: one maintenance run, then the worker ends.
#include "apps/mvapmaint/mvmaint.h"
#include "apps/mvservicebodies.h"

void MaintServiceBody(MvService* service) { RunMaintenance(service); }
