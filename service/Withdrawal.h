#pragma once
// Withdrawal of a bad release (the "#withdraw" lines of update/ReleaseLine.h):
// an installed file whose digest is exactly the withdrawn one takes the
// configuration's entry for its path even when that is an older version.
// Only a build with a pinned key honours it: an unsigned configuration must
// never make a machine go back to an older file.
#include <string>

// Whether config withdraws the installed file at installedPath, listed under
// relativePath (compared without case, "\" and "/" alike).
bool IsWithdrawnHere(const std::string& config, const std::string& relativePath, const std::string& installedPath);
