// A service on the suite's service framework whose body fails: it reports
// running, then an exception leaves Execute. The manager must see a stop
// with a service-specific exit code, so that its failure actions run.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/Program.h"
#include "platform/Service.h"

namespace {
class TFailingService : public plat::TService {
 public:
  TFailingService() : plat::TService(plat::TServiceIdentity{"KARVOFailingTest", "KARVO Failing Test"}) {}
  void Execute() override {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    throw std::runtime_error("the body failed");
  }
};
}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  TFailingService service;
  return plat::RunServiceApplication(service, args) ? 0 : 1;
}
