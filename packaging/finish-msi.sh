#!/usr/bin/env bash
# Adds to a package built by wixl what wixl cannot express:
# - server.ini values from the public properties SQLSERVER ([Server] server),
#   DRIVER ([Server] Driver) and UPDATESERVER ([Update] Server), each written
#   only when given, by a
#   permanent component: no removal, no upgrade takes them away, and an
#   upgrade without the properties leaves server.ini alone;
# - the types of four custom actions wixl gets wrong: the rollback action
#   that undoes the service's registration (wixl drops "rollback"), the
#   settings of a property (wixl adds "not impersonated", which only actions
#   in the script may carry), and the hidden target of the two that store
#   the site's login;
# - the major upgrade row that also takes a package of the same first three
#   version fields (Windows Installer ignores the fourth);
# - the public properties an administrator passes, as secure properties (a
#   managed, elevated installation passes only those to the server side).
# - the program folder's permissions: SYSTEM and Administrators full
#   control, Users read and execute, nothing inherited from the parent (the
#   protected DACL "P"), all of it inherited by everything below. The
#   service runs as the local system and loads every DLL in sdll\, so no one
#   else may write there, wherever INSTALLDIR lies (a volume root included);
# - for the tests only (--failing): a deferred action after the service's
#   registration that fails, so that the installation rolls back.
# finish-msi.sh <package.msi> <version> <upgrade code with braces> [--failing]
set -euo pipefail
msi=$1 version=$2 code=$3 failing=${4:-}

# 50 (program named by a property) + 0x40 (exit code ignored) + 0x400 (in
# script) + 0x100 (rollback) + 0x800 (not impersonated).
msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3442 WHERE \`Action\` = 'UnregisterServiceOnRollback'"
# 51: set a property.
msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 51 WHERE \`Action\` = 'SetScPath'"
# 0x2000 (hide the target) on both actions of the site's login: the data,
# with its password, is written to the log neither when it is set (51, a
# property) nor when the deferred action runs (1 + 0x400 + 0x800: a DLL of
# the Binary table, in script, not impersonated); wixl sets the bit on neither.
msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 8243 WHERE \`Action\` = 'SetSiteLoginData'"
msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 11265 WHERE \`Action\` = 'SetSiteLogin'"
# Once the deferred action has its data, the password is emptied from the
# session (51 with no target): an installer that writes the properties to the
# log at the end without regard to MsiHiddenProperties (Wine's) finds it in
# neither SQLPASSWORD nor SetSiteLogin.
sequence=5151
for property in SQLPASSWORD SetSiteLogin; do
  msibuild "$msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`) VALUES ('Forget$property', 51, '$property')"
  msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('Forget$property', 'SQLLOGIN AND \$Service=3', $sequence)"
  sequence=$((sequence + 1))
done

msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'KARVO_UPGRADE_DETECTED'"
# 256 + 512: minimum and maximum inclusive; features migrate (1).
msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$code', '0.0.0', '$version', 769, 'KARVO_UPGRADE_DETECTED')"

msibuild "$msi" -q "CREATE TABLE \`IniFile\` (\`IniFile\` CHAR(72) NOT NULL, \`FileName\` CHAR(255) NOT NULL LOCALIZABLE, \`DirProperty\` CHAR(72), \`Section\` CHAR(96) NOT NULL LOCALIZABLE, \`Key\` CHAR(128) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) NOT NULL LOCALIZABLE, \`Action\` SHORT NOT NULL, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`IniFile\`)"
# Action 0: add the line, or replace the key's value; the rest of the file stays.
msibuild "$msi" -q "INSERT INTO \`IniFile\` (\`IniFile\`, \`FileName\`, \`DirProperty\`, \`Section\`, \`Key\`, \`Value\`, \`Action\`, \`Component_\`) VALUES ('ServerAddress', 'server.ini', 'INSTALLDIR', 'Server', 'server', '[SQLSERVER]', 0, 'IniServer')"
msibuild "$msi" -q "INSERT INTO \`IniFile\` (\`IniFile\`, \`FileName\`, \`DirProperty\`, \`Section\`, \`Key\`, \`Value\`, \`Action\`, \`Component_\`) VALUES ('ServerDriver', 'server.ini', 'INSTALLDIR', 'Server', 'Driver', '[DRIVER]', 0, 'IniDriver')"
msibuild "$msi" -q "INSERT INTO \`IniFile\` (\`IniFile\`, \`FileName\`, \`DirProperty\`, \`Section\`, \`Key\`, \`Value\`, \`Action\`, \`Component_\`) VALUES ('UpdateServer', 'server.ini', 'INSTALLDIR', 'Update', 'Server', '[UPDATESERVER]', 0, 'IniUpdate')"
# 16: permanent.
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'SQLSERVER', \`Attributes\` = 16 WHERE \`Component\` = 'IniServer'"
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'DRIVER', \`Attributes\` = 16 WHERE \`Component\` = 'IniDriver'"
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'UPDATESERVER', \`Attributes\` = 16 WHERE \`Component\` = 'IniUpdate'"
# Written after the files; never removed (RemoveIniValues is not scheduled).
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteIniValues', 5100)"

# Windows Installer 5 (Windows 7 and later): the folder's DACL as SDDL.
msibuild "$msi" -q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
msibuild "$msi" -q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('LockProgramFolder', 'INSTALLDIR', 'CreateFolder', 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)')"

msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = 'KARVO_UPGRADE_DETECTED;KARVO_NEWER_DETECTED;INSTALLDIR;SQLSERVER;DRIVER;UPDATESERVER;SQLLOGIN;SQLPASSWORD' WHERE \`Property\` = 'SecureCustomProperties'"

if [ "$failing" = --failing ]; then
  # 50 + 0x400 + 0x800, exit code checked: sc.exe fails on a service that does not exist.
  msibuild "$msi" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailOnPurpose', 3122, 'KARVO_SC', 'query KARVONoSuchService')"
  msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('FailOnPurpose', 4003)"
fi
