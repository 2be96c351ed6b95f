// The service object's events: a run of the worker loop is reported as
// started and stopped under the source "KARVO Service".
#include "service/KARVOService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Events.h"
#include "platform/Paths.h"
#include "service/Functions.h"
#include "tests/support/Fixtures.h"
#include "tests/support/RecordingEventSink.h"
#include "tests/support/Waits.h"

namespace {
// A program folder without plug-ins, and no update to find.
struct TNoUpdates : IHostEnvironment {
  explicit TNoUpdates(std::string folder) : Folder(std::move(folder)) {}
  std::string ProgramFolder() override { return Folder; }
  bool CheckForUpdates(TUpdateCheck&) override { return false; }
  bool StartRestarter(const std::string&, const std::vector<std::string>&, const std::string&) override {
    return false;
  }
  const std::string Folder;
};
}  // namespace

TEST(KARVOServiceEvents, ARunIsReportedAsStartedAndStopped) {
  fixtures::TRecordingEventSink sink;
  {
    TKARVOService service(std::make_shared<TNoUpdates>(fixtures::ScratchFolder("service-events")));
    std::thread worker([&] {
      service.BindServiceThread();
      service.ReportStatus(plat::TServiceState::Running);
      service.ServiceExecute(&service);
    });
    fixtures::WaitUntil([&] { return !sink.Events().empty(); }, 5000);
    ServiceControlHandler(plat::ServiceControlStop);  // no global object: only the stop signal
    service.Controller(plat::ServiceControlStop);
    worker.join();
  }
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Source, "KARVO Service");
  EXPECT_EQ(events[0].Type, plat::TEventType::Information);
  EXPECT_EQ(events[0].Id, uint32_t(EventServiceStarted));
  EXPECT_EQ(events[1].Source, "KARVO Service");
  EXPECT_EQ(events[1].Type, plat::TEventType::Information);
  EXPECT_EQ(events[1].Id, uint32_t(EventServiceStopped));
}
