#!/usr/bin/env bash
# Adds to a package built by wixl what wixl cannot express:
# - server.ini values from the public properties SQLSERVER ([Server] server)
#   and UPDATESERVER ([Update] Server), each written only when given, by a
#   permanent component: no removal, no upgrade takes them away, and an
#   upgrade without the properties leaves server.ini alone;
# - the rollback flag of the custom action that undoes the service's
#   registration (wixl writes it as an immediate action);
# - the major upgrade row that also takes a package of the same first three
#   version fields (Windows Installer ignores the fourth);
# - the public properties an administrator passes, as secure properties (a
#   managed, elevated installation passes only those to the server side).
# finish-msi.sh <package.msi> <version> <upgrade code with braces>
set -euo pipefail
msi=$1 version=$2 code=$3

# 18 (program from the File table) + 0x40 (exit code ignored) + 0x400 (in
# script) + 0x100 (rollback) + 0x800 (not impersonated).
msibuild "$msi" -q "UPDATE \`CustomAction\` SET \`Type\` = 3410 WHERE \`Action\` = 'UnregisterServiceOnRollback'"

msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'KARVO_UPGRADE_DETECTED'"
# 256 + 512: minimum and maximum inclusive; features migrate (1).
msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$code', '0.0.0', '$version', 769, 'KARVO_UPGRADE_DETECTED')"

msibuild "$msi" -q "CREATE TABLE \`IniFile\` (\`IniFile\` CHAR(72) NOT NULL, \`FileName\` CHAR(255) NOT NULL LOCALIZABLE, \`DirProperty\` CHAR(72), \`Section\` CHAR(96) NOT NULL LOCALIZABLE, \`Key\` CHAR(128) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) NOT NULL LOCALIZABLE, \`Action\` SHORT NOT NULL, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`IniFile\`)"
# Action 0: add the line, or replace the key's value; the rest of the file stays.
msibuild "$msi" -q "INSERT INTO \`IniFile\` (\`IniFile\`, \`FileName\`, \`DirProperty\`, \`Section\`, \`Key\`, \`Value\`, \`Action\`, \`Component_\`) VALUES ('ServerAddress', 'server.ini', 'INSTALLDIR', 'Server', 'server', '[SQLSERVER]', 0, 'IniServer')"
msibuild "$msi" -q "INSERT INTO \`IniFile\` (\`IniFile\`, \`FileName\`, \`DirProperty\`, \`Section\`, \`Key\`, \`Value\`, \`Action\`, \`Component_\`) VALUES ('UpdateServer', 'server.ini', 'INSTALLDIR', 'Update', 'Server', '[UPDATESERVER]', 0, 'IniUpdate')"
# 16: permanent.
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'SQLSERVER', \`Attributes\` = 16 WHERE \`Component\` = 'IniServer'"
msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'UPDATESERVER', \`Attributes\` = 16 WHERE \`Component\` = 'IniUpdate'"
# Written after the files; never removed (RemoveIniValues is not scheduled).
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteIniValues', 5100)"

msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = 'KARVO_UPGRADE_DETECTED;KARVO_NEWER_DETECTED;INSTALLDIR;SQLSERVER;UPDATESERVER' WHERE \`Property\` = 'SecureCustomProperties'"
