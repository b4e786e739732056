#pragma once
// Checks of the records of store/mvrecords.h as read from a file that another program wrote (the map
// generator, an earlier maintenance run, a damaged disk). Each returns why a record is not one
// the console and the front end expect, or null when it is sound.
#include "store/mvrecords.h"

// A machine map record: IpAddress a dotted quad ("a.b.c.d", no leading zeros, terminated inside
// its field), HostName and MachineName terminated inside their fields. MapIndex is not looked at:
// whether it equals the record's position is the caller's to tell.
const char* MachineMapRecordProblem(const MachineMapRecord& record);
// A search machine record: texts terminated, a MachineName, and per category both start offsets
// NoOffset or neither, with no files counted where there are none.
const char* SearchMachineRecordProblem(const SearchMachineRecord& record);
