// Plays an earlier service process that is still ending: creates the named
// event given as its first argument, sets it, holds it for the milliseconds
// given as its second argument, or until the event "KARVOTestHolderQuit" is
// set, and ends.
#include <string>

#include "platform/Program.h"
#include "platform/Sync.h"

int ProgramMain(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  plat::TEvent event = plat::TEvent::Create(args[0]);
  if (!event.Valid() || !event.Set()) return 1;
  plat::TEvent quit = plat::TEvent::Create("KARVOTestHolderQuit");
  quit.WaitFor(static_cast<uint32_t>(std::stoul(args[1])));
  return 0;
}
