/*
 * Tells the operator on the calling service's own panel when echoes cannot be sent; once a retry
 * opens the socket, nothing is printed.
 */
#include "apps/mvprobelines.h"

#include "apps/mvservice.h"
#include "netutils/mvnupinger/mvprobeflight.h"

const char kNoIcmpSocketLine[] =
    "&R&No ICMP socket could be opened, so every machine shows &0&Offline&R&: run the console as root, "
    "grant it cap_net_raw (setcap cap_net_raw+ep mvconsole), or let its group send pings "
    "(sysctl net.ipv4.ping_group_range)&0&\n";

void PrintIfNoIcmpSocket(MvService& service, MvProbeFlight& flight) {
  if (!flight.ReopenEchoSocket()) service.Print(kNoIcmpSocketLine);
}
