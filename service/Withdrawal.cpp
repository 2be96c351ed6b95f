/*
 * Decides whether a configuration's withdraw lines cover the installed file: a line matches when
 * its path equals relativePath once both use backslashes and upper case, and its digest equals the
 * installed file's MD5.
 */
#include "service/Withdrawal.h"

#include <algorithm>

#include "common/Md5.h"
#include "update/ReleaseLine.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/UpdateSignature.h"

namespace {

std::string Normalized(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return plat::UpperAscii(path);
}

}  // namespace

bool IsWithdrawnHere(const std::string& config, const std::string& relativePath, const std::string& installedPath) {
  if (!UpdateKeysPinned() || !plat::FileExists(installedPath)) return false;
  std::string installedMd5;
  for (const TWithdrawLine& w : FindWithdrawLines(config)) {
    if (Normalized(w.RelativePath) != Normalized(relativePath)) continue;
    // The digest is computed at most once, and only after some line's path has matched.
    if (installedMd5.empty()) installedMd5 = GetFileMD5(installedPath);
    if (installedMd5 == w.Md5) return true;
  }
  return false;
}
