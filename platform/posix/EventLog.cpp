// Events on POSIX: one syslog line each (facility user); no registration.
#include <syslog.h>

#include "platform/EventLog.h"
#include "platform/EventLogBackend.h"

namespace plat {

namespace detail {
// Strings are joined with " | ", so {"a", "b"} logs "a | b". Error and Warning map to their syslog
// levels and every other type to LOG_INFO. The text goes in as a %s argument, so a percent sign in
// it is not read as a format.
void WriteSystemEvent(const std::string& source, TEventType type, uint32_t id,
                      const std::vector<std::string>& strings) {
  std::string text;
  for (const std::string& s : strings) text += (text.empty() ? "" : " | ") + s;
  const int priority = type == TEventType::Error ? LOG_ERR : type == TEventType::Warning ? LOG_WARNING : LOG_INFO;
  syslog(LOG_USER | priority, "%s[%u]: %s", source.c_str(), static_cast<unsigned>(id), text.c_str());
}
}  // namespace detail

// syslog needs no registered source, and both calls report false.
bool InstallEventSource(const std::string&, const std::string&) { return false; }
bool RemoveEventSource(const std::string&) { return false; }

}  // namespace plat
