#pragma once
// The program folder's layout that every program of the suite shares: the
// service's name, the plug-ins' folder and the logs' folder.
#include <string>

// The service, as the SCM knows it.
inline constexpr const char* kServiceName = "KARVOService";
// The plug-ins' folder.
inline constexpr const char* kPluginFolderName = "sdll";
// The trace logs and the status records of the suite's programs (LogFolder).
inline constexpr const char* kLogsFolderName = "Logs";

// The log folder of one program of the suite ("Service", "Backup",
// "Restarter"): programFolder + kLogsFolderName + "\" + program + "\".
std::string LogFolder(const std::string& programFolder, const std::string& program);
