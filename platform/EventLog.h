#pragma once
// The system's event log: events of a named source, each with a fixed event ID
// whose text lives in a message table built into the reporting program (the
// message file) and with insertion strings for that text's %1, %2, ...
//
// Windows: RegisterEventSource / ReportEvent into the Application log. An
// administrator's viewer finds the texts through the source's registration,
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>, value
// EventMessageFile (InstallEventSource below; the MSI package writes the
// same values). Under Wine the events are not stored: the debug channel
// "eventlog" (WINEDEBUG=+eventlog) shows the strings each report carries.
// POSIX: events go to syslog (facility user) as "<source>[<id>]: <strings>";
// registering a source is not available there.
//
// Tests put a recording sink in place of the system's log; each module (a
// program, each plug-in) has its own sink pointer, as it has its own clock.
// Any thread may write events; none of the functions throws.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Event types, with the Windows values.
enum class TEventType : uint16_t { Error = 1, Warning = 2, Information = 4 };

// Every message file carries ID 1 as the text of its one insertion string, for
// events without a fixed text (the service framework's failures).
constexpr uint32_t EventIdText = 1;

struct TEventRecord {
  std::string Source;
  TEventType Type = TEventType::Information;
  uint32_t Id = 0;
  std::vector<std::string> Strings;
};

class IEventSink {
 public:
  virtual ~IEventSink() = default;
  virtual void Write(const TEventRecord& event) = 0;
};

// Reports one event: to this module's sink when one is in place, otherwise to
// the system's log. A failure to report is not reported.
void WriteEvent(const std::string& source, TEventType type, uint32_t id, const std::vector<std::string>& strings);

// Replaces this module's destination (nullptr: the system's log again). The
// sink must outlive its use. Meant for tests.
void SetEventSinkForTesting(IEventSink* sink);

// Registers source in the Application log with messageFile (a full path) as
// its message file and error, warning and information as its types; an
// existing registration is updated. False when it could not be written (no
// rights; POSIX).
bool InstallEventSource(const std::string& source, const std::string& messageFile);
// Removes the registration; true when it is gone (also when there was none;
// POSIX: false, as there is none to remove).
bool RemoveEventSource(const std::string& source);

}  // namespace plat
