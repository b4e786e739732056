#pragma once
// Pieces that the single probe (MvNuPinger) and the probes in flight (MvProbeFlight) share, so that
// both give a machine the same answer.
#include <cstddef>
#include <cstdint>

namespace mvprobe {

// The echo's destination: a strict dotted IPv4 address (a.b.c.d), neither 0.0.0.0 nor the broadcast
// address 255.255.255.255. False for any other text: nothing is sent for it.
bool EchoDestination(const char* text, uint32_t* address);
// The address a reverse look-up asks about, read by the inet_aton rule (an unusable text gives
// 255.255.255.255, which simply finds no name).
uint32_t ReverseAddress(const char* text);
// True when the NetBIOS fall-back of a reverse look-up may ask the address.
bool MayAskNetBios(uint32_t address);
// The first name-table entry as text (NetBIOS name rules), into out.
void TrimTableName(const uint8_t (&entry)[16], char (&out)[16]);
// The stderr line of a probe that could open no ICMP socket.
void ReportNoIcmpSocket(int datagramError, int rawError);

}  // namespace mvprobe
