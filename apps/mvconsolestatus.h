#pragma once
// The running console's status as `mvctl status` shows it: every service's state, searching, the
// last maintenance run and the schedule, the machines being indexed now, the machines of the map per
// state, and the map's records that are passed over. As "key: value" lines, or as one JSON object.
//
// Thread contract: gathered on the host's controlling thread (the control socket's).
#include <string>

class MvServiceHost;

std::string MvConsoleStatusText(MvServiceHost& host);
std::string MvConsoleStatusJson(MvServiceHost& host);
