/*
 * Opens a non-blocking socket on the loopback address in the constructor and keeps its descriptor
 * in TSocket, whose destructor closes it. Connections accepts every waiting connection, closes it
 * at once and counts it, so a connection is counted at the first call after it arrives.
 */
#include "tests/support/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fixtures {

struct TListener::TSocket {
  int Fd = -1;
  ~TSocket() {
    if (Fd >= 0) close(Fd);
  }
};

TListener::TListener(uint16_t port) : FSocket(std::make_unique<TSocket>()) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  FSocket->Fd = fd;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
    // Closed here and set to -1 so that TSocket's destructor does not close it a second time and
    // Listening reports false.
    close(fd);
    FSocket->Fd = -1;
  }
}

TListener::~TListener() = default;

bool TListener::Listening() const { return FSocket->Fd >= 0; }

int TListener::Connections() {
  if (FSocket->Fd < 0) return FConnections;
  for (;;) {
    const int client = accept(FSocket->Fd, nullptr, nullptr);
    if (client < 0) break;
    close(client);
    ++FConnections;
  }
  return FConnections;
}

}  // namespace fixtures
