/*
 * Reads update-server access logs, plain or gzip (told apart by their first bytes), and turns them
 * into a fleet report. BuildFleetReport parses each file's lines with TAccessLogReader and keeps
 * every installation's latest visit across all files. It then splits installations into those seen
 * within a day of now, summed per release, and those not seen since, listed oldest first.
 * FleetReportText and FleetReportJson render the same TFleetReport for people and for scripts.
 */
#include "tools/FleetReportTool.h"

#include <zlib.h>

#include <algorithm>

#include "update/ReleaseLine.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace {

// Seconds in a day: a last visit more than this before now puts an installation in Unseen.
constexpr int64_t Day = 24 * 60 * 60;

// The bytes of gzip data, its members one after the other. False with
// reason set when the data is damaged or ends early.
bool Gunzip(const std::string& packed, std::string& text, std::string& reason) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    reason = "zlib could not start";
    return false;
  }
  // Calls inflateEnd on every return path, the error paths included, so zlib's state is always
  // freed.
  struct TStreamEnd {
    z_stream& Stream;
    ~TStreamEnd() { inflateEnd(&Stream); }
  } streamEnd{stream};
  text.clear();
  size_t given = 0;  // bytes of packed handed to zlib so far
  std::string buffer(1 << 16, '\0');
  for (;;) {
    if (stream.avail_in == 0 && given < packed.size()) {
      // avail_in is a uInt, so large input is handed to zlib in slices of at most 1 GiB, each
      // given once the previous one is used up.
      const size_t piece = std::min<size_t>(packed.size() - given, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + given));
      stream.avail_in = static_cast<uInt>(piece);
      given += piece;
    }
    stream.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    // Keeps only the bytes inflate produced in this round: the buffer's size less the output space
    // still free.
    text.append(buffer, 0, buffer.size() - stream.avail_out);
    const bool allGiven = stream.avail_in == 0 && given == packed.size();
    if (result == Z_STREAM_END) {
      if (allGiven) return true;
      // Another member follows: gzip files may be concatenated.
      inflateReset(&stream);
    } else if (result == Z_BUF_ERROR && allGiven) {
      // All input given and still no progress: the stream stops partway through a member.
      reason = "its compressed data ends early";
      return false;
    } else if (result != Z_OK) {
      reason = std::string("its compressed data is damaged") + (stream.msg ? std::string(" (") + stream.msg + ")" : "");
      return false;
    }
  }
}

// The text of a log file; one in gzip's format (by its first bytes, whatever
// its name) decompressed.
bool ReadLogFile(const std::string& path, std::string& text, std::string& error) {
  std::string bytes;
  if (!plat::ReadWholeFile(path, bytes)) {
    error = "Cannot read the log " + path;
    return false;
  }
  // Anything not starting with the gzip magic bytes 1f 8b is used as it is, even when its name
  // ends in .gz.
  if (bytes.size() < 2 || bytes[0] != '\x1f' || bytes[1] != '\x8b') {
    text.swap(bytes);
    return true;
  }
  std::string reason;
  if (Gunzip(bytes, text, reason)) return true;
  error = "Cannot read the log " + path + ": " + reason;
  return false;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonCounts(const std::map<std::string, int32_t>& counts) {
  std::string out = "{";
  for (const auto& c : counts)
    out += (out.size() > 1 ? ", " : "") + JsonText(c.first) + ": " + std::to_string(c.second);
  return out + "}";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + JsonText(item);
  return out + "]";
}

std::string Shown(const std::string& value) { return value.empty() ? "(none)" : value; }

// "  rolled back: 2\n    <id>\n    <id>\n", nothing for none.
std::string IdLines(const char* what, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string();
  std::string out = std::string("  ") + what + ": " + std::to_string(ids.size()) + "\n";
  for (const std::string& id : ids) out += "    " + id + "\n";
  return out;
}

}  // namespace

// Starts from an empty report; on failure Lines may still hold the lines counted up to that point.
bool BuildFleetReport(const std::vector<std::string>& logFiles, int64_t now, TFleetReport& report, std::string& error) {
  report = TFleetReport();
  // The visits of each file, in its order.
  std::vector<std::vector<TFleetVisit>> logs;
  for (const std::string& file : logFiles) {
    std::string text;
    if (!ReadLogFile(file, text, error)) return false;
    TAccessLogReader reader;
    logs.emplace_back();
    for (size_t start = 0, end = 0; start < text.size(); start = end + 1) {
      // For a last line without a newline, find returns npos and min clips it to the text's end;
      // start then passes the end and the loop stops.
      end = std::min(text.find('\n', start), text.size());
      const std::string line = text.substr(start, end - start);
      // Lines of only spaces, tabs or carriage returns count neither as read nor as understood.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      ++report.Lines;
      TFleetVisit visit;
      const TAccessLogLine kind = reader.Read(line, visit);
      // Unreadable lines count only toward Lines; understood lines that are not visits, such as a
      // #Fields directive, add to LinesUnderstood but give no visit.
      if (kind == TAccessLogLine::Unknown) continue;
      ++report.LinesUnderstood;
      if (kind == TAccessLogLine::Visit) logs.back().push_back(visit);
    }
  }
  // Logs count seconds: of two visits in one second the later line is the
  // last word, and of two files (access.log, access.log.1.gz) the one that
  // begins earlier is the older, whatever the order they were given in.
  auto begins = [](const std::vector<TFleetVisit>& visits) { return visits.empty() ? INT64_MAX : visits.front().Time; };
  // A file with no visits sorts last because of INT64_MAX; stable_sort keeps the given order for
  // files that begin in the same second.
  std::stable_sort(logs.begin(), logs.end(), [&](const std::vector<TFleetVisit>& a, const std::vector<TFleetVisit>& b) {
    return begins(a) < begins(b);
  });
  std::map<std::string, TFleetVisit> last;
  for (const auto& visits : logs)
    for (const TFleetVisit& visit : visits) {
      TFleetVisit& kept = last[visit.Id];
      // An empty Id marks the default entry just created by operator[]; >= lets the later of two
      // same-second visits replace the kept one.
      if (kept.Id.empty() || visit.Time >= kept.Time) kept = visit;
    }
  // Logs of another format must not pass for a silent fleet.
  if (report.LinesUnderstood == 0) {
    error = "0 of " + std::to_string(report.Lines) +
            " lines understood: the report reads the Common and Combined Log Formats (Apache, nginx) and the W3C "
            "extended format with its #Fields line (IIS), plain or gzip-compressed";
    return false;
  }
  std::map<std::string, TReleaseSummary> releases;
  for (const auto& entry : last) {
    const TFleetVisit& v = entry.second;
    // A visit exactly one day old still counts as seen: with now 200000 and Time 113600 the gap is
    // 86400, which is not more than Day.
    if (now - v.Time > Day) {
      report.Unseen.push_back(v);
      continue;
    }
    // Visits with an empty release are grouped together under the empty key.
    TReleaseSummary& r = releases[v.Release];
    r.Release = v.Release;
    ++r.Seen;
    ++r.Versions[v.Version];
    ++r.PluginVersions[v.Plugin];
    if (v.Files == FleetFilesYes) ++r.WithFiles;
    if (v.Files == FleetFilesHeld) ++r.Held;
    // A Files value other than these three is counted by none of them and shows up as "not
    // saying".
    if (v.Files == FleetFilesNo) ++r.WithoutFiles;
    // The map's order: the ids come sorted.
    if (v.Update == FleetUpdateRolledBack) r.RolledBack.push_back(v.Id);
    if (v.Backup == FleetBackupFailing) r.FailingBackups.push_back(v.Id);
  }
  for (auto& entry : releases) report.Releases.push_back(entry.second);
  // Highest serial first, by CompareReleaseSerials rather than by text order.
  std::sort(report.Releases.begin(), report.Releases.end(), [](const TReleaseSummary& a, const TReleaseSummary& b) {
    return CompareReleaseSerials(a.Release, b.Release) > 0;
  });
  std::sort(report.Unseen.begin(), report.Unseen.end(),
            [](const TFleetVisit& a, const TFleetVisit& b) { return a.Time < b.Time; });
  return true;
}

std::string FleetReportText(const TFleetReport& report) {
  std::string out;
  for (const TReleaseSummary& r : report.Releases) {
    out += "Release " + Shown(r.Release) + ": " + std::to_string(r.Seen) + " installations seen in the last day, " +
           std::to_string(r.RolledBack.size()) + " rolled back, " + std::to_string(r.FailingBackups.size()) +
           " with failing backups\n";
    // What was not said, for example Seen 10 with 6 with files, 1 held and 2 without gives 1 not
    // saying.
    const int32_t unsaid = r.Seen - r.WithFiles - r.Held - r.WithoutFiles;
    out += "  " + std::to_string(r.WithFiles) + " with its files, " + std::to_string(r.Held) +
           " held back by the roll-out, " + std::to_string(r.WithoutFiles) + " without its files" +
           (unsaid ? ", " + std::to_string(unsaid) + " not saying" : "") + "\n";
    for (const auto& v : r.Versions) out += "  version " + Shown(v.first) + ": " + std::to_string(v.second) + "\n";
    for (const auto& v : r.PluginVersions)
      out += "  backup plug-in " + Shown(v.first) + ": " + std::to_string(v.second) + "\n";
    // IdLines adds nothing for an empty list, so releases without rollbacks or failing backups get
    // no extra lines.
    out += IdLines("rolled back", r.RolledBack) + IdLines("failing backups", r.FailingBackups);
  }
  // Printed only when no release has any installation seen in the last day.
  if (report.Releases.empty()) out += "No installation seen in the last day\n";
  if (!report.Unseen.empty()) out += "Not seen for more than a day:\n";
  for (const TFleetVisit& v : report.Unseen)
    out += "  " + v.Id + " last seen " + plat::FormatUtc(v.Time) + ", release " + Shown(v.Release) + ", version " +
           Shown(v.Version) + ", backup plug-in " + Shown(v.Plugin) + "\n";
  out += std::to_string(report.LinesUnderstood) + " of " + std::to_string(report.Lines) + " lines understood\n";
  return out;
}

std::string FleetReportJson(const TFleetReport& report) {
  // JSON is built by hand: strings go through JsonText and counts are written as plain integers.
  std::string out = "{\"releases\": [";
  for (size_t i = 0; i < report.Releases.size(); ++i) {
    const TReleaseSummary& r = report.Releases[i];
    // A comma comes before every object except the first, chosen by its index.
    out += std::string(i ? ", " : "") + "{\"release\": " + JsonText(r.Release) +
           ", \"seen\": " + std::to_string(r.Seen) + ", \"withFiles\": " + std::to_string(r.WithFiles) +
           ", \"held\": " + std::to_string(r.Held) + ", \"withoutFiles\": " + std::to_string(r.WithoutFiles) +
           ", \"versions\": " + JsonCounts(r.Versions) + ", \"pluginVersions\": " + JsonCounts(r.PluginVersions) +
           ", \"rolledBack\": " + std::to_string(r.RolledBack.size()) +
           ", \"rolledBackIds\": " + JsonList(r.RolledBack) +
           ", \"failingBackups\": " + std::to_string(r.FailingBackups.size()) +
           ", \"failingBackupIds\": " + JsonList(r.FailingBackups) + "}";
  }
  out += "], \"unseen\": [";
  for (size_t i = 0; i < report.Unseen.size(); ++i) {
    const TFleetVisit& v = report.Unseen[i];
    out += std::string(i ? ", " : "") + "{\"id\": " + JsonText(v.Id) +
           ", \"lastSeen\": " + JsonText(plat::FormatUtc(v.Time)) + ", \"release\": " + JsonText(v.Release) +
           ", \"version\": " + JsonText(v.Version) + ", \"plugin\": " + JsonText(v.Plugin) + "}";
  }
  // Closes the object and ends the output with a newline, as the text report does.
  return out + "], \"lines\": " + std::to_string(report.Lines) +
         ", \"linesUnderstood\": " + std::to_string(report.LinesUnderstood) + "}\n";
}
