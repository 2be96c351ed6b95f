// A plug-in that brings its host process down a second after it starts, as a
// faulty plug-in's access violation would.
#include "platform/Plugin.h"
#include "platform/Sync.h"
#include "tests/plugins/PluginRecord.h"

KARVO_PLUGIN_EXPORT void KARVO_PLUGIN_CALL _Execute(void* stopEvent) {
  Record("execute");
  if (plat::TEvent::Borrow(stopEvent).WaitFor(1000) == plat::TWaitResult::Signalled) return;
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
