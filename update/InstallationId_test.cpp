/*
 * Removes the machine's installation identifier, then checks that a fresh one is well formed,
 * comes back on the next call and is stored. It then overwrites the value with text of the wrong
 * form and checks that a different identifier is made. The machine's earlier value is put back at
 * the end.
 */
#include "update/InstallationId.h"

#include <gtest/gtest.h>

#include <string>

#include "update/ReleaseLine.h"
#include "platform/Registry.h"

namespace {

TEST(InstallationIdTest, IsMadeOnceAndKeptAndRemadeWhenDamaged) {
  // The machine's own identifier comes back afterwards.
  std::string before;
  const bool hadOne = plat::ReadMachineValue(InstallationIdValue, before);
  plat::RemoveMachineValue(InstallationIdValue);
  const std::string id = InstallationId();
  EXPECT_TRUE(IsMd5Text(id)) << id;
  EXPECT_EQ(InstallationId(), id);
  std::string kept;
  ASSERT_TRUE(plat::ReadMachineValue(InstallationIdValue, kept));
  EXPECT_EQ(kept, id);
  ASSERT_TRUE(plat::WriteMachineValue(InstallationIdValue, "not an identifier"));
  const std::string remade = InstallationId();
  EXPECT_TRUE(IsMd5Text(remade)) << remade;
  EXPECT_NE(remade, id);
  if (hadOne)
    plat::WriteMachineValue(InstallationIdValue, before);
  else
    plat::RemoveMachineValue(InstallationIdValue);
}

}  // namespace
