// Placeholder until the probes are built: nothing answers.
#include "netutils/mvnupinger/mvnupinger.h"

MvNuPinger::MvNuPinger() = default;
MvNuPinger::~MvNuPinger() = default;
bool MvNuPinger::EchoByAddress(const char*) { return false; }
bool MvNuPinger::ReverseLookup(char*, size_t, const char*) { return false; }
bool MvNuPinger::NetBiosName(char*, size_t, const char*) { return false; }
bool MvNuPinger::EchoByName(const char*) { return false; }
bool MvNuPinger::ForwardLookup(const char*, char*, size_t) { return false; }
bool MvNuPinger::NetBiosAdapterAddress(unsigned char*, size_t, const char*) { return false; }
