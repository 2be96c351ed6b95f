// KARVOBackup.dll: the library's entry point and its one export.
#include "backup/KARVOBackup.h"
#include "platform/ModuleEntry.h"
#include "platform/Plugin.h"

void ModuleAttach() noexcept { BackupLoaded(); }
void ModuleDetach() noexcept { BackupUnloaded(); }

// The name the host looks up, as every plug-in exports it.
// NOLINTNEXTLINE(readability-identifier-naming)
KARVO_PLUGIN_EXPORT void KARVO_PLUGIN_CALL _Execute(void* stopEvent) {
  RunBackupCycles(plat::TEvent::Borrow(stopEvent), OpenBackupNowEvent());
}
