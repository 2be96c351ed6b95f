// The release, roll-out and withdrawal line readers and the serial comparison on arbitrary configurations.
#include "update/ReleaseLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TReleaseLine release;
  if (FindReleaseLine(text, release)) {
    // What was read writes back as a line that reads the same.
    TReleaseLine again;
    if (!FindReleaseLine(FormatReleaseLine(release), again) || again.Serial != release.Serial ||
        again.Expires != release.Expires || again.Product != release.Product)
      std::abort();
    if (CompareReleaseSerials(release.Serial, release.Serial) != 0) std::abort();
  }
  TRolloutLine rollout;
  if (FindRolloutLine(text, rollout)) {
    TRolloutLine again;
    if (!FindRolloutLine(FormatRolloutLines(rollout), again) || again.Start != rollout.Start ||
        again.Days != rollout.Days || again.Id != rollout.Id || again.CanaryStart != rollout.CanaryStart ||
        RolloutGroup(text, text, rollout.Days) >= rollout.Days)
      std::abort();
    // Fewer groups never put an installation into a later one.
    if (RolloutGroup(text, text, rollout.Days - 1 > 0 ? rollout.Days - 1 : 1) > RolloutGroup(text, text, rollout.Days))
      std::abort();
  }
  for (const TWithdrawLine& w : FindWithdrawLines(text)) {
    const std::vector<TWithdrawLine> again = FindWithdrawLines(FormatWithdrawLine(w));
    if (!IsMd5Text(w.Md5) || again.size() != 1 || again[0].RelativePath != w.RelativePath || again[0].Md5 != w.Md5)
      std::abort();
  }
  const size_t half = size / 2;
  const std::string a = text.substr(0, half), b = text.substr(half);
  if (IsReleaseSerial(a) && IsReleaseSerial(b) && CompareReleaseSerials(a, b) != -CompareReleaseSerials(b, a))
    std::abort();
  return 0;
}
