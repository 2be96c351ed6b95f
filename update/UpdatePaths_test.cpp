/*
 * Tests the path rules. Each reserved form must give exactly its reason text, and allowed names
 * must leave the reason untouched. For every one of these paths, IsSafeRelativePath must agree
 * with the reserved verdict. A second test lists names that only resemble reserved or
 * download-folder names and must stay installable.
 */
#include "update/UpdatePaths.h"

#include <gtest/gtest.h>

namespace {

// Each reserved form with the reason it gives, and names beside them that an
// update may write ("" for the reason).
TEST(IsReservedUpdatePath, NamesWhatNoUpdateMayWriteAndWhy) {
  // These texts must match those in UpdatePaths.cpp word for word; changing a reason there fails
  // these cases.
  const char* const kSettings = "the installation's settings";
  const char* const kRecord = "a record of the update road";
  const char* const kRoadFolder = "a folder of the update road";
  const char* const kLogs = "the logs' folder";
  const char* const kFallback = "the restarter kept as a fallback";
  const char* const kTrust = "a trust file of the update server";
  const char* const kDevice = "a device name";
  const char* const kDropped = "a name ending in a dot or a space";
  // A Reason of "" marks a path that is not reserved.
  struct {
    const char* Path;
    const char* Reason;
  } const cases[] = {
      {"server.ini", kSettings},
      {"SERVER.INI", kSettings},
      {"update.rolledback", kRecord},
      {"update.manifest", kRecord},
      {"Update.BackOff", kRecord},
      {"update.blocked", kRecord},
      {"update", kRoadFolder},
      {"update\\KARVOService.exe", kRoadFolder},
      {"UPDATE/sdll/KARVOBackup.dll", kRoadFolder},
      {"update.swap", kRoadFolder},
      {"update.swap\\old\\KARVOService.exe", kRoadFolder},
      {"update.cache\\config", kRoadFolder},
      {"Logs", kLogs},
      {"logs\\Service\\status.ini", kLogs},
      {"KARVOServiceRestarter.previous.exe", kFallback},
      {"karvoservicerestarter.PREVIOUS.exe", kFallback},
      {"config", kTrust},
      {"config.sig", kTrust},
      {"keys", kTrust},
      {"KEYS.SIG", kTrust},
      {"timestamp", kTrust},
      {"timestamp.sig", kTrust},
      {"root.1", kTrust},
      {"Root.12.sig", kTrust},
      {"CON", kDevice},
      {"con.txt", kDevice},
      {"sdll\\nul.dll", kDevice},
      {"COM1.tar.gz", kDevice},
      {"sdll/Aux", kDevice},
      {"PRN.dll", kDevice},
      {"lpt9", kDevice},
      {"COM1\\KARVOBackup.dll", kDevice},
      {"nul \\KARVOBackup.dll", kDevice},
      {"KARVOService.exe.", kDropped},
      {"KARVOService.exe ", kDropped},
      {"sdll.\\KARVOBackup.dll", kDropped},
      {"sdll \\KARVOBackup.dll", kDropped},
      {"...", kDropped},
      // Allowed: ordinary names, also the reserved ones below a folder of their
      // own, and names that only begin like reserved ones.
      {"sdll\\KARVOBackup.dll", ""},
      {"KARVOService.exe", ""},
      {"sdll\\console.dll", ""},
      {"config2.txt", ""},
      {"KARVOServiceRestarter.exe", ""},
      {"sdll\\server.ini", ""},
      {"sdll\\config", ""},
      {"sdll\\update\\A.dll", ""},
      {"sdll\\Logs\\A.txt", ""},
      {"updates\\A.dll", ""},
      {"update.dll", ""},
      {"root.sig", ""},
      {"root.a", ""},
      {"keys.txt", ""},
      {"COM0.dll", ""},
      {"COM10.dll", ""},
      {".hidden.dll", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    // Seeded so the test can see that a path that is not reserved leaves reason unwritten:
    // IsReservedUpdatePath assigns it only when there is a reason.
    std::string reason = "unchanged";
    const bool reserved = *c.Reason != '\0';
    EXPECT_EQ(IsReservedUpdatePath(c.Path, &reason), reserved);
    // No allowed case has an empty, "." or ".." part, a ':' or a first part "tmp", so here safe
    // must equal not reserved.
    EXPECT_EQ(reason, reserved ? c.Reason : "unchanged");
    // The rule of what the check stages and the restarter installs holds it too.
    EXPECT_EQ(IsSafeRelativePath(c.Path), !reserved);
  }
}

// Each passes for a reason. The download-folder rule looks only at the first part ("sdll\tmp"
// passes, and "tmpfiles" is not "tmp"). A device name must be the whole base before the first dot
// (CONSOLE, nul_driver). COM and LPT need exactly one digit from 1 to 9 (COM0, COM10 and LPT
// fail). ".hidden.dll" has an empty base and ends in no dot.
TEST(IsSafeRelativePath, KeepsOrdinaryNamesThatOnlyLookLikeReservedOnes) {
  for (const char* path : {"sdll\\tmp\\A.dll", "tmpfiles\\A.dll", "CONSOLE.dll", "COM0.dll", "COM10.dll", "LPT.dll",
                           "sdll\\nul_driver.dll", "A.b.dll", ".hidden.dll"})
    EXPECT_TRUE(IsSafeRelativePath(path)) << path;
}

}  // namespace
