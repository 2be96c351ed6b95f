#pragma once
// The query this installation adds to its request for the update
// configuration (update/FleetReport.h), and the update outcome it reports.
// server.ini [Update] Report=0 leaves the query out. Any thread.
#include <string>

// "?id=...&..." from the installation identifier, this program's and the
// backup plug-in's file versions, the last release taken, whether the files
// it lists are installed in programFolder now, its outcome, and the backup
// plug-in's record in programFolder; empty with Report=0.
std::string FleetQuery(const std::string& programFolder);

// After a check that took config: its release serial, its entries, whether
// the roll-out held it back here, and what came of it (staged files, or an
// entry skipped because it was rolled back here, else current), kept for the
// next request's query.
void RecordUpdateOutcome(const std::string& config, bool held, bool staged, bool rolledBackOffered);
