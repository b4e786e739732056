#pragma once
// Console lines about the probes themselves, shared by the ping and IP map services.
class MvService;
class MvProbeFlight;

// The line printed at the start of each cycle while no ICMP socket can be opened: every machine then
// shows offline, and the operator learns why and what to do in the panel itself.
extern const char kNoIcmpSocketLine[];

// Tries the socket again first, so that a remedy applied meanwhile takes effect at the next cycle.
void PrintIfNoIcmpSocket(MvService& service, MvProbeFlight& flight);
