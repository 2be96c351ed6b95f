// The switches the program takes: the administrator's and the service framework's.
#include "service/AdminCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ParseProgramArguments, AdministratorsSwitchesAndTheFrameworks) {
  const struct {
    std::vector<std::string> Args;
    TProgramCommand Command;
    bool Json;
  } cases[] = {
      {{}, TProgramCommand::Service, false},
      {{"/INSTALL"}, TProgramCommand::Service, false},
      {{"-uninstall", "-silent"}, TProgramCommand::Service, false},
      {{"/STATUS"}, TProgramCommand::Status, false},
      {{"-status", "/Json"}, TProgramCommand::Status, true},
      {{"/CHECK"}, TProgramCommand::Check, false},
      {{"/?"}, TProgramCommand::Help, false},
      {{"-HELP"}, TProgramCommand::Help, false},
      {{"/STATUS", "/?"}, TProgramCommand::Help, false},
      {{"/BOGUS"}, TProgramCommand::Unknown, false},
      {{"status"}, TProgramCommand::Unknown, false},
      {{"/"}, TProgramCommand::Unknown, false},
      {{"/JSON"}, TProgramCommand::Unknown, true},
      {{"/CHECK", "/JSON"}, TProgramCommand::Unknown, true},
      {{"/STATUS", "/CHECK"}, TProgramCommand::Unknown, false},
      {{"/INSTALL", "/STATUS"}, TProgramCommand::Unknown, false},
      {{"/RESET", "Reports.dll"}, TProgramCommand::Reset, false},
      {{"-reset", "sdll\\Reports.dll"}, TProgramCommand::Reset, false},
      {{"/RESET"}, TProgramCommand::Unknown, false},
      {{"/RESET", "/STATUS"}, TProgramCommand::Unknown, false},
      {{"/RESET", "a.dll", "/CHECK"}, TProgramCommand::Unknown, false},
      {{"/BACKUP"}, TProgramCommand::Backup, false},
      {{"-test"}, TProgramCommand::Test, false},
      {{"/BACKUP", "/TEST"}, TProgramCommand::Unknown, false},
      {{"/TEST", "/INSTALL"}, TProgramCommand::Unknown, false},
      {{"/SETLOGIN", "karvo_backup"}, TProgramCommand::SetLogin, false},
      {{"-setlogin", "/builtin"}, TProgramCommand::SetLogin, false},
      {{"/SETLOGIN"}, TProgramCommand::Unknown, false},
      {{"/SETLOGIN", "/STATUS"}, TProgramCommand::Unknown, false},
      {{"/SETLOGIN", "karvo_backup", "/INSTALL"}, TProgramCommand::Unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const TProgramArguments parsed = ParseProgramArguments(c.Args);
    EXPECT_EQ(parsed.Command, c.Command);
    EXPECT_EQ(parsed.Json, c.Json);
    EXPECT_EQ(parsed.Unknown.empty(), c.Command != TProgramCommand::Unknown);
  }
  EXPECT_EQ(ParseProgramArguments({"/SETLOGIN", "karvo_backup"}).Login, "karvo_backup");
  EXPECT_EQ(ParseProgramArguments({"/SETLOGIN", "/BUILTIN"}).Login, "") << "the built-in login";
}

}  // namespace
