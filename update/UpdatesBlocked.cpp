/*
 * Keeps the blocked record, one line "object TAB since TAB reported", for a restarter object
 * another user holds. On each call ReportRestarterObjectHeld starts the record for a new object,
 * keeps the since time for the same one, and traces and reports again only once the last report is
 * kBlockedReportSeconds old. RestarterObjectFree removes the record when that same object is free.
 * Both read it through ReadUpdatesBlocked.
 */
#include "update/UpdatesBlocked.h"

#include "common/Events.h"
#include "update/UpdatePaths.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "trace/XYTrace.h"

namespace {

std::string RecordPath(const std::string& programFolder) { return programFolder + kBlockedRecordName; }

}  // namespace

bool ReadUpdatesBlocked(const std::string& programFolder, TUpdatesBlocked& blocked) {
  std::string text;
  if (!plat::ReadWholeFile(RecordPath(programFolder), text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t first = text.find('\t');
  const size_t second = first == std::string::npos ? first : text.find('\t', first + 1);
  // Needs two tabs and a non-empty object. The third field runs to the end, so any further tab
  // becomes part of Reported.
  if (second == std::string::npos || first == 0) return false;
  blocked.Object = text.substr(0, first);
  blocked.Since = text.substr(first + 1, second - first - 1);
  blocked.Reported = text.substr(second + 1);
  int64_t seconds = 0;
  // The parsed seconds are discarded; this only checks that both times are valid UTC text.
  return plat::ParseUtc(blocked.Since, seconds) && plat::ParseUtc(blocked.Reported, seconds);
}

void ReportRestarterObjectHeld(const std::string& programFolder, const std::string& object) {
  const int64_t now = plat::Clock().UtcSeconds();
  TUpdatesBlocked blocked;
  // A record naming another object counts as unknown. It is overwritten, and since restarts from
  // now.
  const bool known = ReadUpdatesBlocked(programFolder, blocked) && blocked.Object == object;
  int64_t reported = 0;
  // A report dated in the future (the clock was set back) counts as due.
  const bool due = !known || !plat::ParseUtc(blocked.Reported, reported) || now - reported >= kBlockedReportSeconds ||
                   reported > now;
  if (!known) {
    blocked.Object = object;
    blocked.Since = plat::FormatUtc(now);
  }
  if (due) {
    blocked.Reported = plat::FormatUtc(now);
    WriteTrace(TraceError, "Restarter object held by another user: " + object);
    ReportUpdatesBlocked(object);
  }
  // Rewritten on every call, due or not, so an unreadable record or one for another object is
  // replaced.
  if (!plat::WriteWholeFile(RecordPath(programFolder),
                            blocked.Object + "\t" + blocked.Since + "\t" + blocked.Reported + "\n"))
    WriteTrace(TraceError, "Could not record the blocked updates: " + RecordPath(programFolder));
}

void RestarterObjectFree(const std::string& programFolder, const std::string& object) {
  TUpdatesBlocked blocked;
  // Only the recorded object clears the record; freeing a different object leaves it in place.
  if (!ReadUpdatesBlocked(programFolder, blocked) || blocked.Object != object) return;
  if (plat::RemoveFile(RecordPath(programFolder)))
    WriteTrace(TraceProgress, "Restarter object no longer held by another user: " + object);
}
