#pragma once
// IPv4 TCP sockets for the FTP client: thin POSIX calls with time limits.
//
// Sockets are plain file descriptors, -1 = none. Every wait (connect, receive, send, accept) is a
// poll() with a time limit in milliseconds; a wait that runs out reports kSocketTimedOut, which
// callers treat as a peer that went away. Sends never raise SIGPIPE. Addresses are IPv4 in network
// byte order.
//
// Thread contract: the functions keep no state of their own except the optional receive observer,
// which tests install while no other thread receives.
#include <cstddef>
#include <cstdint>

namespace mvplat {

constexpr int kSocketTimedOut = -2;  // result of a wait that ran out (other failures are -1)

struct Ipv4Endpoint {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // host byte order
};

int CreateTcpSocket();
bool CloseSocket(int fd);
// shutdown() in both directions.
bool ShutdownSocket(int fd);

bool SetReuseAddress(int fd);
bool SetOutOfBandInline(int fd);
// Linger on with a time of 0: close() then resets the connection instead of lingering.
bool SetAbortiveClose(int fd);

bool BindSocket(int fd, const Ipv4Endpoint& local);
bool ListenSocket(int fd, int backlog);
bool LocalEndpoint(int fd, Ipv4Endpoint* out);
bool PeerEndpoint(int fd, Ipv4Endpoint* out);

// Connects within timeoutMs. False on refusal, failure or time-out (the socket stays open).
bool ConnectSocket(int fd, const Ipv4Endpoint& remote, int timeoutMs);
// Waits up to timeoutMs for a connection; the accepted socket and its peer, or -1 / kSocketTimedOut.
int AcceptSocket(int listener, Ipv4Endpoint* peer, int timeoutMs);

// Receives up to size bytes once data is available (or peeks at them without consuming them):
// the count received, 0 when the peer closed, -1 on error, kSocketTimedOut when nothing came.
long ReceiveSome(int fd, void* buffer, size_t size, int timeoutMs);
long PeekSome(int fd, void* buffer, size_t size, int timeoutMs);
// One send of up to size bytes once the socket can take data: the count sent, -1 or kSocketTimedOut.
long SendSome(int fd, const void* data, size_t size, int timeoutMs);

// Name services, thread-safe forms. Ports in host byte order.
bool LookupServicePort(const char* service, const char* protocol, uint16_t* port);
bool LookupProtocolNumber(const char* protocol, int* number);
// First IPv4 address of a host name (or of a numeric address text).
bool ResolveHostIpv4(const char* host, uint32_t* address);

// Test hook: called after every ReceiveSome/PeekSome with the requested size and the result.
using ReceiveObserver = void (*)(int fd, size_t requested, long result, bool peek);
ReceiveObserver SetReceiveObserverForTests(ReceiveObserver observer);

}  // namespace mvplat
