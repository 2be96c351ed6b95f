#pragma once
// Records the events this module reports instead of sending them to the
// system's log, for as long as it lives.
#include <mutex>
#include <vector>

#include "platform/EventLog.h"

namespace fixtures {

class TRecordingEventSink : public plat::IEventSink {
 public:
  TRecordingEventSink() { plat::SetEventSinkForTesting(this); }
  ~TRecordingEventSink() override { plat::SetEventSinkForTesting(nullptr); }
  TRecordingEventSink(const TRecordingEventSink&) = delete;
  TRecordingEventSink& operator=(const TRecordingEventSink&) = delete;

  void Write(const plat::TEventRecord& event) override {
    std::lock_guard<std::mutex> lock(FMutex);
    FEvents.push_back(event);
  }
  std::vector<plat::TEventRecord> Events() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FEvents;
  }

 private:
  std::mutex FMutex;
  std::vector<plat::TEventRecord> FEvents;
};

}  // namespace fixtures
