/*
 * Decides whether this installation may take a release now: RolloutReached reads the roll-out and
 * release lines, has RolloutGroupStart place this installation by the server.ini placement, and
 * compares that start with the UTC clock.
 */
#include "service/Rollout.h"

#include "update/InstallationId.h"
#include "common/ServerSettings.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trace/XYTrace.h"

int64_t RolloutGroupStart(const TRolloutLine& rollout, const std::string& installationId, const std::string& serial,
                          const std::string& placement) {
  int32_t group = 0;
  if (plat::SameTextAscii(placement, "early")) {
    // "early" without a canary day keeps group 0, so it starts at the roll-out's start.
    if (rollout.CanaryStart != 0) return rollout.CanaryStart;
  } else if (plat::SameTextAscii(placement, "late")) {
    // The last day's group, e.g. Days 5 gives group 4, so the start is Start + 4 × 86400 seconds.
    group = rollout.Days - 1;
  } else {
    group = RolloutGroup(installationId, rollout.Id.empty() ? serial : rollout.Id, rollout.Days);
  }
  return rollout.Start + int64_t(group) * 24 * 60 * 60;
}

bool RolloutReached(const std::string& config, TRolloutHold* hold) {
  TRolloutLine rollout;
  if (!FindRolloutLine(config, rollout)) return true;
  TReleaseLine release;
  if (!FindReleaseLine(config, release)) release.Serial.clear();
  const int64_t from = RolloutGroupStart(rollout, InstallationId(), release.Serial,
                                         ReadServerIniString(kUpdateSection, kRolloutKey, ""));
  // The boundary is inclusive: the exact start second already counts as reached.
  if (plat::Clock().UtcSeconds() >= from) return true;
  if (hold) *hold = {release.Serial, from};
  WriteTrace(TraceProgress,
             "Update release " + release.Serial + " reaches this installation from " + plat::FormatUtc(from));
  return false;
}
