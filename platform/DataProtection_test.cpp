// Sealing for the machine: what was sealed opens again, for the same purpose
// only, and a damaged copy does not. (Windows under Wine: Wine's own data
// protection, whose key is the same on every machine, so a copy carried to
// another machine is not shown here.)
#include "platform/DataProtection.h"

#include <gtest/gtest.h>

namespace {

TEST(DataProtection, SealedDataOpensForItsPurposeOnlyAndNotWhenDamaged) {
  const char bytes[] = "name\0pass;word \xC3\xBC";  // a NUL inside, a non-ASCII letter at the end
  const std::string data(bytes, sizeof bytes - 1);
  std::string sealed, opened, error;
  ASSERT_TRUE(plat::SealForMachine(data, "purpose", sealed, error)) << error;
  EXPECT_EQ(sealed.find("pass;word"), std::string::npos);
  ASSERT_TRUE(plat::UnsealForMachine(sealed, "purpose", opened, error)) << error;
  EXPECT_EQ(opened, data);

  std::string again;
  ASSERT_TRUE(plat::SealForMachine(data, "purpose", again, error)) << error;
  EXPECT_NE(again, sealed) << "each seal is new";

  std::string flipped = sealed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  const struct {
    const char* Name;
    std::string Sealed, Purpose;
  } refused[] = {{"another purpose", sealed, "other"},
                 {"a flipped byte", flipped, "purpose"},
                 {"cut short", sealed.substr(0, sealed.size() - 1), "purpose"},
                 {"nothing", "", "purpose"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Name);
    opened = "untouched";
    error.clear();
    EXPECT_FALSE(plat::UnsealForMachine(r.Sealed, r.Purpose, opened, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(opened, "untouched");
  }
}

}  // namespace
