/*
 * Sets up the Winsock form of the listener: the constructor starts Winsock, then opens a socket,
 * makes it exclusive and non-blocking, and binds and listens on the loopback address. TSocket
 * undoes each step that succeeded when it is destroyed. Connections accepts each waiting
 * connection without blocking, closes it and counts it.
 */
#include "tests/support/Listener.h"

#include <winsock2.h>

namespace fixtures {

struct TListener::TSocket {
  bool Started = false;
  SOCKET Handle = INVALID_SOCKET;
  ~TSocket() {
    if (Handle != INVALID_SOCKET) closesocket(Handle);
    // WSACleanup runs only when WSAStartup succeeded, so each cleanup is paired with one
    // successful start.
    if (Started) WSACleanup();
  }
};

TListener::TListener(uint16_t port) : FSocket(std::make_unique<TSocket>()) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  FSocket->Started = true;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  FSocket->Handle = s;
  // Nobody else may take the port while the test holds it.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  u_long nonBlocking = 1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(s, 16) != 0) {
    // Closed here and set to INVALID_SOCKET so that the destructor does not close it again and
    // Listening reports false; Winsock stays started until destruction.
    closesocket(s);
    FSocket->Handle = INVALID_SOCKET;
  }
}

TListener::~TListener() = default;

bool TListener::Listening() const { return FSocket->Handle != INVALID_SOCKET; }

int TListener::Connections() {
  if (FSocket->Handle == INVALID_SOCKET) return FConnections;
  for (;;) {
    const SOCKET client = accept(FSocket->Handle, nullptr, nullptr);
    if (client == INVALID_SOCKET) break;
    closesocket(client);
    ++FConnections;
  }
  return FConnections;
}

}  // namespace fixtures
