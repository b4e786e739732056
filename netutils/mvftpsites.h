#pragma once
// The operator's FTP site list, data/FtpSites.txt: a first line with the number of sites N, then
// five lines per site: key (the machine's IPv4 address text), user, password, host, port.
#include <cstdio>

// Looks ipAddress up among the first N sites of an open list. user, password and host are buffers
// of at least kFtpSiteFieldSize (256) bytes. A list that ends early is read to its end only, and a
// site whose lines are not all there is never reported.
bool FindFtpSiteIn(FILE* list, const char* ipAddress, char* user, char* password, char* host, int* port);
