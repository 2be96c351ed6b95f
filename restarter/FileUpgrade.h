#pragma once
// The restarter's run: stop the service, swap the staged files from the
// staging folder "update" into the program folder (keeping every replaced
// file), start the service and watch it for a health window. A failure at any
// step, or a service that does not stay running, puts the old files back and
// starts the service again; the files of an update whose new version did not
// run are recorded so that the update check does not offer them again.
#include <cstdint>
#include <string>

#include "platform/ServiceManager.h"

// The service the restarter controls.
extern const char* const kRestartedServiceName;

// The health window when server.ini names none ([Update] HealthSeconds).
constexpr uint32_t kDefaultHealthSeconds = 60;

// One run for the program folder (ending in a separator): sets up the trace log
// in its Logs\Restarter\ folder and controls the service through manager; the
// started service must stay up for healthSeconds (0: not watched).
// Writes no message box; a refused start goes to the trace log and to a
// notification that nobody has to close. Ends with the service's start type
// automatic. Throws nothing of the std::exception family.
void RunFileUpgrade(plat::IServiceManager& manager, const std::string& programFolder,
                    uint32_t healthSeconds = kDefaultHealthSeconds);
