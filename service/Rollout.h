#pragma once
// Phased roll-out of a release (the "#rollout" lines of update/ReleaseLine.h):
// over N days the installations fall into N groups, one a day, drawn from the
// installation identifier and the roll-out's id (the release serial when the
// configuration has none); an installation takes the release's entries only
// from the day of its group on. server.ini [Update] Rollout=early puts this
// installation in the first group (canary sites), or on the canary day when
// the roll-out has one; late in the last. The lines are honoured also without
// a pinned key: they can only delay.
#include <cstdint>
#include <string>

#include "update/ReleaseLine.h"

// When the installation's group begins in rollout, for the release serial.
// placement is "early", "late" or anything else (the drawn group).
int64_t RolloutGroupStart(const TRolloutLine& rollout, const std::string& installationId, const std::string& serial,
                          const std::string& placement);

// A release the roll-out holds back from this installation, and from when (UTC seconds).
struct TRolloutHold {
  std::string Serial;
  int64_t From = 0;
};

// Whether this installation takes the entries of config now (true when config
// has no roll-out line, or one not of its form). When not, "Update release
// <serial> reaches this installation from <UTC time>" is traced (level 20),
// and hold (when given) receives the release and the time.
bool RolloutReached(const std::string& config, TRolloutHold* hold = nullptr);
