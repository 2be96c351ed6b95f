// The MSI package under the system's msiexec (Windows / Wine only): an
// unattended install into a folder with a blank in its name, the service as
// the SCM really has it, an upgrade to a package one build higher, and the
// removal. Each step is driven as an administrator types it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/DbLogin.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/win32/WinSupport.h"
#include "tests/support/win32/ScmWait.h"
#include "tests/support/Fixtures.h"

#include <aclapi.h>  // after <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>

namespace {

const std::string Package = fixtures::HostPath(KARVO_MSI);
const std::string NextPackage = fixtures::HostPath(KARVO_NEXT_MSI);
const std::string FailingPackage = fixtures::HostPath(KARVO_FAILING_MSI);
// A blank in the folder: an unquoted image path would be a way to run C:\KARVO.exe.
const std::string Dir = "C:\\KARVO Package Test\\";
const std::vector<std::string> Files = {"KARVOService.exe", "KARVOServiceRestarter.exe", "GrantFolderAccess.exe",
                                        "sdll\\KARVOBackup.dll"};

// Runs "msiexec <arguments>" and gives its exit code.
DWORD Msiexec(const std::string& arguments) {
  std::wstring line = L"msiexec " + plat::W(arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFF;
  plat::TWinHandle process(pi.hProcess), thread(pi.hThread);
  WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.Get(), &code);
  return code;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

using scm_test::EventMessageFile;
using scm_test::StateOf;
using scm_test::WaitState;

// The versions of the installed products of the package's family.
std::vector<std::string> InstalledVersions() {
  std::vector<std::string> out;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(plat::W(KARVO_UPGRADE_CODE).c_str(), 0, i, product) == ERROR_SUCCESS; ++i) {
    wchar_t version[64];
    DWORD size = 64;
    out.push_back(MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, version, &size) == ERROR_SUCCESS
                      ? plat::U(version)
                      : "?");
  }
  return out;
}

// What the SCM has registered for KARVOService, checked against the identity
// "KARVOService /INSTALL" registers.
void ExpectServiceIdentity(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
  EXPECT_EQ(config->dwStartType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(plat::U(config->lpDisplayName), "KARVO Service");
  EXPECT_EQ(plat::U(config->lpBinaryPathName), Quoted(Dir + "KARVOService.exe"));
  EXPECT_EQ(plat::U(config->lpServiceStartName ? config->lpServiceStartName : L""), "LocalSystem");
}

// The program folder's permissions: SYSTEM and Administrators full control,
// Users read and execute, nothing inherited from the parent, all of it
// inherited below.
const char* const ProgramFolderSddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The folder permissions the package sets, as "<object> <table> <SDDL>" lines.
std::vector<std::string> PackageLocks(const std::string& package) {
  std::vector<std::string> out;
  MSIHANDLE raw = 0;
  if (MsiOpenDatabaseW(plat::W(package).c_str(), MSIDBOPEN_READONLY, &raw) != ERROR_SUCCESS) return {"no package"};
  PMSIHANDLE database(raw), view;
  if (MsiDatabaseOpenViewW(database, L"SELECT `LockObject`, `Table`, `SDDLText` FROM `MsiLockPermissionsEx`", &view) !=
          ERROR_SUCCESS ||
      MsiViewExecute(view, 0) != ERROR_SUCCESS)
    return {"no MsiLockPermissionsEx table"};
  PMSIHANDLE record;
  while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
    std::string line;
    for (UINT field = 1; field <= 3; ++field) {
      wchar_t text[512] = {};
      DWORD size = 512;
      MsiRecordGetStringW(record, field, text, &size);
      line += (field > 1 ? " " : "") + plat::U(text);
    }
    out.push_back(line);
  }
  return out;
}

// A folder's DACL as SDDL; "" when it cannot be read.
std::string FolderSddl(const std::string& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(plat::W(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::string();
  std::unique_ptr<void, HLOCAL(WINAPI*)(HLOCAL)> owned(descriptor, LocalFree);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr))
    return std::string();
  std::unique_ptr<void, HLOCAL(WINAPI*)(HLOCAL)> ownedText(text, LocalFree);
  return plat::U(text);
}

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Takes away whatever an earlier, interrupted run left.
void CleanUp() {
  Msiexec("/x " + Quoted(NextPackage) + " /qn");
  Msiexec("/x " + Quoted(Package) + " /qn");
  plat::TScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  plat::TScmHandle service(OpenServiceW(manager.Get(), L"KARVOService", SERVICE_ALL_ACCESS));
  if (service) {
    SERVICE_STATUS status{};
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    WaitState(service.Get(), SERVICE_STOPPED);
    DeleteService(service.Get());
  }
  plat::RemoveTree(Dir);
  RemoveSiteLogin();
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { CleanUp(); }
  void TearDown() override { CleanUp(); }
};

TEST_F(PackageTest, InstallsTheServiceUpgradesInPlaceAndRemovesItKeepingServerIni) {
  // Unreachable on purpose: the service runs without its database.
  ASSERT_EQ(Msiexec("/i " + Quoted(Package) + " /qn INSTALLDIR=" + Quoted(Dir) +
                    " SQLSERVER=127.0.0.1,1 UPDATESERVER=http://127.0.0.1:1 DRIVER=\"ODBC Driver 18 for SQL Server\""),
            0u);
  for (const auto& f : Files) EXPECT_TRUE(plat::FileExists(Dir + f)) << f;
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{KARVO_VERSION});
  // A service running as the local system loads from this folder: nobody else writes there.
  EXPECT_EQ(PackageLocks(Package),
            std::vector<std::string>{std::string("INSTALLDIR CreateFolder ") + ProgramFolderSddl});
  // Wine's installer does not apply the table (the folder keeps Wine's default permissions).
  if (!RunningUnderWine()) {
    EXPECT_EQ(FolderSddl(Dir), ProgramFolderSddl);
  }

  plat::TScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  {
    plat::TScmHandle service(OpenServiceW(manager.Get(), L"KARVOService", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service) << "not registered";
    ExpectServiceIdentity(service.Get());
    EXPECT_TRUE(WaitState(service.Get(), SERVICE_RUNNING)) << "started by the package";
  }
  const plat::TIniFile ini = plat::TIniFile::Load(Dir + "server.ini");
  EXPECT_EQ(ini.ReadString("Server", "server", "-"), "127.0.0.1,1");
  EXPECT_EQ(ini.ReadString("Update", "Server", "-"), "http://127.0.0.1:1");
  EXPECT_EQ(ini.ReadString("Server", "Driver", "-"), "ODBC Driver 18 for SQL Server");
  EXPECT_TRUE(plat::DirectoryExists(Dir + "Logs\\Service")) << "the service ran";
  EXPECT_EQ(EventMessageFile("KARVO Service"), Dir + "KARVOService.exe");
  EXPECT_EQ(EventMessageFile("KARVO Backup"), Dir + "sdll\\KARVOBackup.dll");

  // The administrator's own edits survive the upgrade byte for byte.
  const std::string edited = "[Server]\r\nserver=127.0.0.1,2\r\n[Debug]\r\nLog=1\r\n; edited by hand\r\n";
  ASSERT_TRUE(plat::WriteWholeFile(Dir + "server.ini", edited));
  ASSERT_EQ(Msiexec("/i " + Quoted(NextPackage) + " /qn"), 0u);
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{KARVO_NEXT_VERSION}) << "one product, the newer";
  for (const auto& f : Files) EXPECT_TRUE(plat::FileExists(Dir + f)) << "in place: " << f;
  {
    plat::TScmHandle service(OpenServiceW(manager.Get(), L"KARVOService", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service);
    ExpectServiceIdentity(service.Get());
    EXPECT_TRUE(WaitState(service.Get(), SERVICE_RUNNING));
  }
  std::string kept;
  EXPECT_TRUE(plat::ReadWholeFile(Dir + "server.ini", kept));
  EXPECT_EQ(kept, edited);
  EXPECT_TRUE(plat::DirectoryExists(Dir + "Logs\\Service"));

  ASSERT_EQ(Msiexec("/x " + Quoted(NextPackage) + " /qn"), 0u);
  EXPECT_TRUE(InstalledVersions().empty());
  plat::TScmHandle gone(OpenServiceW(manager.Get(), L"KARVOService", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone) << "the service is removed";
  EXPECT_EQ(EventMessageFile("KARVO Service"), "");
  EXPECT_EQ(EventMessageFile("KARVO Backup"), "");
  for (const auto& f : Files) EXPECT_FALSE(plat::FileExists(Dir + f)) << f;
  kept.clear();
  EXPECT_TRUE(plat::ReadWholeFile(Dir + "server.ini", kept));
  EXPECT_EQ(kept, edited);
  EXPECT_TRUE(plat::DirectoryExists(Dir + "Logs\\Service"));
}

// An installation that fails after the service was registered takes the
// registration back: no service is left pointing at a missing program file.
TEST_F(PackageTest, AFailedInstallationLeavesNoServiceBehind) {
  EXPECT_NE(Msiexec("/i " + Quoted(FailingPackage) + " /qn INSTALLDIR=" + Quoted(Dir)), 0u);
  EXPECT_TRUE(plat::DirectoryExists(Dir + "Logs\\Service")) << "it failed after the registration ran";
  plat::TScmHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  plat::TScmHandle service(OpenServiceW(manager.Get(), L"KARVOService", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(service);
  EXPECT_TRUE(InstalledVersions().empty());
}

// The site's own login given to the package: checked against the server and
// stored as /SETLOGIN stores it, the service's backups run under it, and the
// password is in no log. One the server refuses fails the installation, and
// nothing is stored.
TEST_F(PackageTest, StoresTheSitesLoginAndKeepsItsPasswordOutOfTheLog) {
  const std::string password = "S1te;Pass word";
  fixtures::SetStandInScript(R"({"user": "karvo_site", "password": "S1te;Pass word"})");
  const std::string logFile = "C:\\karvo-package-login.log";
  const std::string common = " /qn /l*v " + Quoted(logFile) + " INSTALLDIR=" + Quoted(Dir) +
                             " SQLSERVER=" + fixtures::StandInAddress() +
                             " DRIVER=FreeTDS SQLLOGIN=karvo_site SQLPASSWORD=";
  auto logText = [&] {
    std::string bytes;
    plat::ReadWholeFile(logFile, bytes);
    return plat::Utf16ToUtf8(plat::DecodeTextFile(bytes));
  };

  EXPECT_NE(Msiexec("/i " + Quoted(Package) + common + Quoted("Wrong;Pass")), 0u);
  EXPECT_EQ(CurrentDbLogin().Source, TDbLoginSource::BuiltIn) << "nothing stored";
  EXPECT_TRUE(InstalledVersions().empty());
  std::string log = logText();
  EXPECT_NE(log.find("did not accept the login karvo_site"), std::string::npos) << log;
  EXPECT_EQ(log.find("Wrong;Pass"), std::string::npos) << log;

  fixtures::SetStandInScript(R"({"user": "karvo_site", "password": "S1te;Pass word"})");
  ASSERT_EQ(Msiexec("/i " + Quoted(Package) + common + Quoted(password)), 0u);
  const TDbLogin login = CurrentDbLogin();
  EXPECT_EQ(login.Source, TDbLoginSource::Site);
  EXPECT_EQ(login.Name, "karvo_site");
  EXPECT_EQ(login.Password, password);
  log = logText();
  EXPECT_NE(log.find("accepted the login karvo_site"), std::string::npos) << log;
  EXPECT_EQ(log.find("S1te;Pass"), std::string::npos) << "the password in the log:\n" << log;

  // The service the package started backs up under the site's login alone.
  std::string record;
  for (int i = 0; i < 600 && record.find("\"proc\": \"PRunBackup\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record = fixtures::StandInRecord();
  }
  EXPECT_NE(record.find("\"app\": \"KARVOService (Backup)\""), std::string::npos) << record;
  EXPECT_EQ(record.find("FendraUser"), std::string::npos) << record;
  plat::RemoveFile(logFile);
}

}  // namespace
