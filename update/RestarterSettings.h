#pragma once
// The restarter's waits, which the service also knows: after a hand-off it
// gives the restarter the stop wait to take the service over.
#include <cstdint>
#include <iterator>
#include <vector>

#include "update/UpdatePaths.h"

// The restarter's waits, each a key of server.ini [Update] (ReadRestarterSettings)
// with its default in update/UpdatePaths.h.
struct TRestarterSettings {
  // HealthSeconds: how long the started service must stay healthy; 0: not watched.
  uint32_t HealthSeconds = kDefaultHealthSeconds;
  // StopWaitSeconds: how long the old service's process may take to end after
  // the stop request; after that it is left as it is, and nothing is installed.
  uint32_t StopWaitSeconds = kDefaultStopWaitSeconds;
  // SelfTestSeconds: how long a new restarter may take to answer its self-test.
  uint32_t SelfTestSeconds = kDefaultSelfTestSeconds;
  // BackOffSeconds (a comma-separated list): the waits before the next try of
  // an update that could not be installed, and between the attempts of a
  // roll-back that could not put everything back; the n-th failure in a row
  // waits the n-th, the last one repeats.
  std::vector<uint32_t> BackOffSeconds{std::begin(kDefaultBackOffSeconds), std::end(kDefaultBackOffSeconds)};

  // The wait after the failures-th failure in a row (1 for the first).
  uint32_t BackOffWait(uint32_t failures) const;
};

// The settings from server.ini beside the program; the defaults above where
// a key is missing or not valid.
TRestarterSettings ReadRestarterSettings();
