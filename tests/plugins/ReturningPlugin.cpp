// A plug-in whose _Execute returns at once, before anybody stopped it.
#include "platform/Plugin.h"
#include "tests/plugins/PluginRecord.h"

KARVO_PLUGIN_EXPORT void KARVO_PLUGIN_CALL _Execute(void*) { Record("returned"); }
