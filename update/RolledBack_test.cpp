/*
 * Tests the rolled-back record and the back-off record in scratch folders. Each test writes
 * through the public functions, reads back with WasRolledBack or ReadUpdateBackOff, and reads or
 * rewrites the file on disk with the plat helpers before removing the folder. The prune test
 * installs a fake clock as the process clock, so whole days pass without waiting.
 */
#include "update/RolledBack.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"
#include "platform/Files.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(RolledBack, OnlyTheSameFileVersionAndDigestCountAsRolledBack) {
  const std::string P = fixtures::ScratchFolder("rolledback");
  EXPECT_FALSE(WasRolledBack(P, "KARVOService.exe", "2.0.0.1", "0123abcd")) << "no record yet";
  // The digest goes in upper case here; the check at the end expects the stored line lower-cased.
  ASSERT_TRUE(RecordRolledBack(P, "sdll\\KARVOBackup.dll", "2.0.0.1", "0123ABCD"));
  ASSERT_TRUE(RecordRolledBack(P, "sdll\\KARVOBackup.dll", "2.0.0.1", "0123abcd"));  // once only
  struct TCase {
    const char* Path;
    const char* Version;
    const char* Md5;
    bool Skipped;
  } cases[] = {
      {"sdll\\KARVOBackup.dll", "2.0.0.1", "0123abcd", true},
      {"sdll/karvobackup.DLL", "2.0.0.1", "0123ABCD", true},    // separator and case do not matter
      {"sdll\\KARVOBackup.dll", "2.0.0.2", "0123abcd", false},  // another version is tried
      {"sdll\\KARVOBackup.dll", "2.0.0.1", "0123abce", false},  // another digest is tried
      {"KARVOBackup.dll", "2.0.0.1", "0123abcd", false},        // another place
  };
  for (const TCase& c : cases)
    EXPECT_EQ(WasRolledBack(P, c.Path, c.Version, c.Md5), c.Skipped) << c.Path << " " << c.Version << " " << c.Md5;
  std::string record;
  ASSERT_TRUE(plat::ReadWholeFile(P + "update.rolledback", record));
  // Compares the line only up to the tab after the digest, so the two day fields that follow are
  // left out; the path keeps its backslash but is lower-cased.
  EXPECT_EQ(record.substr(0, record.find('\t', record.find("0123abcd"))), "sdll\\karvobackup.dll\t2.0.0.1\t0123abcd");
  plat::RemoveTree(P);
}

TEST(RolledBack, RecordSavedWithCrLfOrWithoutAFinalLineEndStillMatches) {
  const std::string P = fixtures::ScratchFolder("rolledback-line-ends");
  // The first text has CR LF ends, the second has LF ends with no final end, and the third carries
  // the two day fields on each line, with CR LF and no final end.
  for (const char* text : {"a.dll\t1.0.0.1\tabc\r\nb.dll\t2.0.0.2\tdef\r\n", "a.dll\t1.0.0.1\tabc\nb.dll\t2.0.0.2\tdef",
                           "a.dll\t1.0.0.1\tabc\t20000\t20000\r\nb.dll\t2.0.0.2\tdef\t20000\t20000"}) {
    ASSERT_TRUE(plat::WriteWholeFile(P + "update.rolledback", text));
    EXPECT_TRUE(WasRolledBack(P, "a.dll", "1.0.0.1", "abc")) << text;
    EXPECT_TRUE(WasRolledBack(P, "b.dll", "2.0.0.2", "def")) << text;
    // Appending after a last line with no end must start a new line; otherwise b.dll's digest and
    // c.dll's path would run together.
    ASSERT_TRUE(RecordRolledBack(P, "c.dll", "3.0.0.3", "123"));
    EXPECT_TRUE(WasRolledBack(P, "b.dll", "2.0.0.2", "def")) << "the last line keeps its own end: " << text;
    EXPECT_TRUE(WasRolledBack(P, "c.dll", "3.0.0.3", "123")) << text;
  }
  plat::RemoveTree(P);
}

TEST(RolledBack, EntriesGoWhenOldOrNoLongerOffered) {
  const std::string P = fixtures::ScratchFolder("rolledback-prune");
  // Starts at Unix second 1700000000; the override makes this the clock PruneRolledBack takes its
  // day from, for the rest of the scope.
  plat::TFakeClock clock{plat::TFakeClock::FromUnixSeconds(1700000000)};
  plat::TClockOverride clockOverride{clock};
  // One day in milliseconds (86,400,000), the unit Advance is given here.
  const uint64_t day = 24ull * 3600 * 1000;
  ASSERT_TRUE(RecordRolledBack(P, "offered.dll", "1.0.0.1", "aa"));
  ASSERT_TRUE(RecordRolledBack(P, "dropped.dll", "1.0.0.1", "bb"));
  // The case differs from what was recorded, so matching an offer ignores the case of the path and
  // the digest; other.dll was never recorded and adds nothing.
  const std::vector<TRolledBackKey> offers = {{"Offered.dll", "1.0.0.1", "AA"}, {"other.dll", "9.0.0.0", "cc"}};
  for (int days = 0; days < 60; days += 10) {  // checked every ten days, dropped.dll no longer offered
    ASSERT_TRUE(PruneRolledBack(P, offers));
    EXPECT_TRUE(WasRolledBack(P, "offered.dll", "1.0.0.1", "aa")) << "day " << days;
    // dropped.dll was never matched by an offer: it survives the prunes on days 0, 10, 20 and 30
    // and is gone from day 40.
    EXPECT_EQ(WasRolledBack(P, "dropped.dll", "1.0.0.1", "bb"), days <= 30) << "day " << days;
    clock.Advance(10 * day);
  }
  // The loop advanced six times ten days, so 60 + 130 = 190. offered.dll was matched at every
  // check, so it goes by age alone, and the record, now empty, is removed.
  clock.Advance(130 * day);  // 190 days after it was recorded, though still offered
  ASSERT_TRUE(PruneRolledBack(P, offers));
  EXPECT_FALSE(WasRolledBack(P, "offered.dll", "1.0.0.1", "aa"));
  EXPECT_FALSE(plat::FileExists(P + "update.rolledback"));
  plat::RemoveTree(P);
}

// The back-off record defers the files of its offer until its next try, never
// longer than its own wait from now (a clock set back, a record written
// ahead), and is not read at all when its seal does not hold.
TEST(UpdateBackOff, DefersItsOfferUntilTheNextTryOnlyAndOnlyWhenSealed) {
  const std::string P = fixtures::ScratchFolder("backoff");
  TUpdateBackOff backOff;
  backOff.Offer = {{"sdll\\KARVOBackup.dll", "2.0.0.1", "AA"}, {"KARVOService.exe", "2.0.0.1", "bb"}};
  backOff.File = "sdll\\KARVOBackup.dll";
  backOff.Reason = "Could not keep existing file:\r\nheld";
  backOff.Cause = TBackOffCause::FileNotMoved;
  backOff.Failures = 2;
  backOff.NextTry = 1000;
  backOff.WaitSeconds = 300;
  ASSERT_TRUE(WriteUpdateBackOff(P, backOff));
  TUpdateBackOff read;
  ASSERT_TRUE(ReadUpdateBackOff(P, read));
  EXPECT_EQ(read.File, backOff.File);
  // The CR and the LF each became a space, which leaves two spaces.
  EXPECT_EQ(read.Reason, "Could not keep existing file:  held") << "one line";
  EXPECT_EQ(read.Failures, 2u);
  EXPECT_EQ(read.Cause, TBackOffCause::FileNotMoved);
  // Same offer despite the different order, separator and case of both path and digest.
  EXPECT_TRUE(read.SameOffer({{"kARVOService.exe", "2.0.0.1", "BB"}, {"sdll/karvobackup.dll", "2.0.0.1", "aa"}}));
  // A part of the offer is not the same offer.
  EXPECT_FALSE(read.SameOffer({{"KARVOService.exe", "2.0.0.1", "bb"}}));
  struct TCase {
    const char* Path;
    const char* Version;
    int64_t Now;
    bool Deferred;
  } const cases[] = {
      {"KARVOService.exe", "2.0.0.1", 999, true},   {"sdll/KARVOBackup.dll", "2.0.0.1", 700, true},
      {"KARVOService.exe", "2.0.0.1", 1000, false},  // the next try has come
      {"KARVOService.exe", "2.0.0.2", 999, false},   // another version
      {"Other.dll", "2.0.0.1", 999, false},          // not in the offer
      {"KARVOService.exe", "2.0.0.1", 699, false},   // farther than its wait: the clock went back
  };
  for (const TCase& c : cases) {
    // The digest is picked to match the offer, so only path, version and time vary between cases.
    const std::string md5 = std::string(c.Path).find("KARVOService") != std::string::npos ? "bb" : "aa";
    EXPECT_EQ(read.Defers(c.Path, c.Version, md5, c.Now), c.Deferred) << c.Path << " " << c.Version << " " << c.Now;
  }
  std::string text;
  ASSERT_TRUE(plat::ReadWholeFile(P + "update.backoff", text));
  const size_t next = text.find("next 1000");
  ASSERT_NE(next, std::string::npos);
  // "next 1000" and "next 9000" are both nine characters, so only the value changes while the seal
  // stays the same, and the seal no longer holds.
  ASSERT_TRUE(plat::WriteWholeFile(P + "update.backoff", text.substr(0, next) + "next 9000" + text.substr(next + 9)));
  EXPECT_FALSE(ReadUpdateBackOff(P, read)) << "a changed record is ignored";
  EXPECT_TRUE(RemoveUpdateBackOff(P));
  EXPECT_FALSE(plat::FileExists(P + "update.backoff"));
  plat::RemoveTree(P);
}

}  // namespace
