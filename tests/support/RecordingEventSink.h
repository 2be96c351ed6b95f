#pragma once
// Records the events this module reports instead of sending them to the
// system's log, for as long as it lives.
#include <mutex>
#include <vector>

#include "platform/EventLog.h"

namespace fixtures {

class TRecordingEventSink : public plat::IEventSink {
 public:
  TRecordingEventSink() { plat::SetEventSink(this); }
  ~TRecordingEventSink() override { plat::SetEventSink(nullptr); }
  TRecordingEventSink(const TRecordingEventSink&) = delete;
  TRecordingEventSink& operator=(const TRecordingEventSink&) = delete;

  void Write(const plat::TEventRecord& event) override {
    std::lock_guard<std::mutex> lock(Mutex_);
    Events_.push_back(event);
  }
  std::vector<plat::TEventRecord> Events() {
    std::lock_guard<std::mutex> lock(Mutex_);
    return Events_;
  }

 private:
  std::mutex Mutex_;
  std::vector<plat::TEventRecord> Events_;
};

}  // namespace fixtures
