#pragma once
// Updates blocked by a restarter object that another user holds: the
// restarter's mutex, the hand-off semaphore or the self-test semaphore made
// first by a user who is neither SYSTEM nor an administrator (platform/Sync.h
// refuses such an object). Whoever meets it, the service or the restarter,
// reports it: the trace line "Restarter object held by another user: <name>"
// and event 1103 when it is first met, then at most once an hour while it
// lasts; the record "update.blocked" in the program folder, which /STATUS
// shows as failing, until the object is the suite's again.
//
// The record: one line "<name>\t<since>\t<last reported>" (UTC times,
// "yyyy-mm-ddThh:mm:ssZ"). Any thread; times from the process clock.
#include <cstdint>
#include <string>

struct TUpdatesBlocked {
  std::string Object;    // the restarter object's name
  std::string Since;     // when it was first met held
  std::string Reported;  // when it was last traced and reported
};

// False when nothing is blocked (no record, or a damaged one).
bool ReadUpdatesBlocked(const std::string& programFolder, TUpdatesBlocked& blocked);

// The object was met held by another user: traced and reported when it is
// new or its last report is an hour old; recorded either way.
void ReportRestarterObjectHeld(const std::string& programFolder, const std::string& object);

// The object is the suite's again: a record naming it goes, with the trace
// line "Restarter object no longer held by another user: <name>".
void RestarterObjectFree(const std::string& programFolder, const std::string& object);
