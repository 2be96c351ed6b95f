#pragma once
// A TCP listener on 127.0.0.1 that answers nothing and only counts the
// connections made to it: for tests that must see that nothing connects.
#include <cstdint>
#include <memory>

namespace fixtures {

class TListener {
 public:
  // Listens on 127.0.0.1:port at once; Listening() says whether it could.
  explicit TListener(uint16_t port);
  ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  bool Listening() const;
  // The connections made so far (it takes the waiting ones without blocking).
  int Connections();

 private:
  struct TSocket;
  std::unique_ptr<TSocket> FSocket;
  int FConnections = 0;
};

}  // namespace fixtures
