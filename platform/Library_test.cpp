/*
 * Checks that Load refuses both a file that is no library and a missing path, gives an error text,
 * and that Symbol on such an object returns nullptr.
 */
#include "platform/Library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

TEST(Library, MissingOrForeignFilesDoNotLoad) {
  const std::string root = fixtures::ScratchFolder("lib");
  plat::ForceDirectories(root);
  plat::WriteWholeFile(root + "fake.dll", "not a library at all");
  plat::TLibrary fake = plat::TLibrary::Load(root + "fake.dll");
  EXPECT_FALSE(fake.Valid());
  EXPECT_FALSE(fake.Error().empty());
  EXPECT_FALSE(plat::TLibrary::Load(root + "missing.dll").Valid());
  EXPECT_EQ(fake.Symbol("_Execute"), nullptr);
  plat::RemoveTree(root);
}

}  // namespace
