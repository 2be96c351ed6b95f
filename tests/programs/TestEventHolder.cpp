// Plays another process that holds a plug-in's event name: an earlier service
// process that is still ending (the event set at once), or somebody who means
// to stop the plug-in (the event made unset and set later). Creates the named
// event given as its first argument, holds it for the milliseconds given as
// its second argument, or until the event "KARVOTestHolderQuit" is set, and
// ends. With a third argument the event is set only after that many
// milliseconds.
#include <string>

#include "platform/Program.h"
#include "platform/Sync.h"

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  plat::TEvent event = plat::TEvent::Create(args[0]);
  if (!event.Valid()) return 1;
  plat::TEvent quit = plat::TEvent::Create("KARVOTestHolderQuit");
  uint32_t hold = static_cast<uint32_t>(std::stoul(args[1]));
  if (args.size() > 2) {
    const uint32_t setAfter = static_cast<uint32_t>(std::stoul(args[2]));
    if (quit.WaitFor(setAfter) == plat::TWaitResult::Signalled) return 0;
    hold = hold > setAfter ? hold - setAfter : 0;
  }
  if (!event.Set()) return 1;
  quit.WaitFor(hold);
  return 0;
}
