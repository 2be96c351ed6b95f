/*
 * Reads the restarter's waits from the [Update] section of server.ini, keeping the default for
 * each key that is missing or not valid, and picks the back-off wait for a run of failures from
 * the list it read.
 */
#include "update/RestarterSettings.h"

#include <algorithm>
#include <string>

#include "common/ServerSettings.h"

uint32_t TRestarterSettings::BackOffWait(uint32_t failures) const {
  // An empty list would have no last wait, so the defaults' list is asked instead.
  if (BackOffSeconds.empty()) return TRestarterSettings().BackOffWait(failures);
  // Failure n takes index n - 1, clamped to the last; with the list 10,60,300, failures 0 and 1
  // give 10 and failures 5 gives min(4, 2) = 2, so 300.
  return BackOffSeconds[std::min<size_t>(failures == 0 ? 0 : failures - 1, BackOffSeconds.size() - 1)];
}

TRestarterSettings ReadRestarterSettings() {
  TRestarterSettings settings;
  const auto number = [](const char* key, uint32_t defaultValue, int32_t minimum) {
    return static_cast<uint32_t>(ReadServerIniNumber(kUpdateSection, key, static_cast<int32_t>(defaultValue), minimum));
  };
  settings.HealthSeconds = number(kHealthSecondsKey, settings.HealthSeconds, 0);
  settings.StopWaitSeconds = number(kStopWaitSecondsKey, settings.StopWaitSeconds, 1);
  settings.SelfTestSeconds = number(kSelfTestSecondsKey, settings.SelfTestSeconds, 1);
  // A list that is not all whole numbers of seconds, each of at least one and
  // at most a day, is not taken.
  const std::string list = ReadServerIniString(kUpdateSection, kBackOffSecondsKey, "");
  std::vector<uint32_t> waits;
  bool valid = !list.empty();
  // The bound includes list.size(), so a trailing comma yields an empty last item and the whole
  // list is refused, as "30,,60" is.
  for (size_t pos = 0; valid && pos <= list.size();) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    const std::string item = list.substr(pos, comma - pos);
    // At most five digits keeps std::stoul far within range before the one-day check.
    valid = !item.empty() && item.size() <= 5 && item.find_first_not_of("0123456789") == std::string::npos;
    const uint32_t seconds = valid ? static_cast<uint32_t>(std::stoul(item)) : 0;
    valid = valid && seconds >= 1 && seconds <= 86400;
    waits.push_back(seconds);
    pos = comma + 1;
  }
  if (valid) settings.BackOffSeconds = waits;
  return settings;
}
