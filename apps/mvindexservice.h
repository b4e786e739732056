#pragma once
// The per-machine policy of the index service (its loop is IndexServiceLoop in mvservicebodies.h).
#include "apps/mvrecords.h"

class MvService;

// Skips machines that must not be indexed or were indexed recently, indexes the others and lets
// the index files of machines that keep failing expire.
void IndexMachineIfDue(MvService* service, MachineMapRecord* record);
