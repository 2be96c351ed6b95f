#pragma once
// The backup status check at program end: runs "PVerifyBackupStatus" once on
// the main database, with kStatusCheckSeconds for it (a procedure that never
// answers must not keep the process). Reports nothing and never throws.
#include <string>

constexpr int kStatusCheckSeconds = 30;

void VerifyBackupStatus(const std::string& appName, int seconds = kStatusCheckSeconds);
