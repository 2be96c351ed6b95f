/*
 * Reads and writes the three status records as INI text: the service host's, the backup plug-in's
 * and the restarter's. Writers build the whole text with TIniText, escaping each value, then
 * replace the file through a side file renamed over it, retrying briefly. Readers load the bytes
 * once and unescape each value. Host and backup writes also keep machine values in step: a failed
 * write notes its reason (and, for the backup record, the unsaved text), and the next successful
 * write clears them. UpdateHealth and RunningPlugins combine the host and backup records to judge
 * the running version.
 */
#include "common/StatusRecord.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include "common/ProgramLayout.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Text.h"

const char* const kBackupPluginFile = "KARVOBackup.dll";

namespace plugin_state {
const char* const Loading = "loading";
const char* const Running = "running";
const char* const Returned = "returned";
const char* const Failed = "failed";
const char* const Quarantined = "quarantined";
const char* const HeldBack = "held back";
const char* const Stopped = "stopped";
}  // namespace plugin_state

namespace update_result {
const char* const Installed = "installed";
const char* const RolledBack = "rolled back";
const char* const BackedOff = "backed off";
const char* const NotInstalled = "not installed";
}  // namespace update_result

namespace {

const char* const kPluginSectionPrefix = "Plugin:";

// Only backslash, carriage return and line feed are escaped, so a value with line breaks stays on
// one INI line. A line feed becomes a backslash followed by n.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Undoes Escape. A backslash followed by r or n gives that line break, and followed by anything
// else gives that character, so a doubled backslash gives one. A lone backslash at the very end is
// kept.
std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
  }
  return out;
}

// Builds the text of an INI file, one section after another.
class TIniText {
 public:
  TIniText() : FText("\xEF\xBB\xBF") {}
  // FText starts with three fixed bytes from the constructor. A size above three therefore means a
  // section already exists, and the new header gets a blank line before it.
  void Section(const std::string& name) { FText += (FText.size() > 3 ? "\r\n[" : "[") + name + "]\r\n"; }
  void Value(const std::string& key, const std::string& value) {
    // An empty value writes no key at all, and reading then yields the empty default. This is how
    // zero counts, false flags and unset times are left out below.
    if (!value.empty()) FText += key + "=" + Escape(value) + "\r\n";
  }
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

std::string Read(const plat::TIniFile& ini, const std::string& section, const std::string& key) {
  return Unescape(ini.ReadString(section, key, std::string()));
}

// How long a record's replacement is tried again while another process holds
// the file for a moment: a reader, or the writer of a run that is ending
// while the next one begins.
constexpr int kReplaceTries = 20;
// Twenty tries with nineteen pauses of 50 ms between them: just under a second of waiting before
// giving up.
constexpr uint32_t kReplaceRetryMs = 50;

// One try; reason says why it failed.
bool TryReplaceFile(const std::string& path, const std::string& fresh, const std::string& text, std::string& reason) {
  {
    // The inner scope ends the side file's object before RenameFileOver works on that file.
    plat::TFile file = plat::TFile::CreateTruncate(fresh);
    if (!file) {
      reason = "the new record " + fresh + " cannot be created (a read-only folder, no rights, or a holder)";
      return false;
    }
    if (!file.Write(text.data(), text.size()) || !file.Flush()) {
      // The half-written side file is closed and removed; the record itself has not been touched
      // at this point.
      file.Close();
      plat::RemoveFile(fresh);
      reason = "the new record cannot be written in full (the disk is full or failing)";
      return false;
    }
  }
  if (plat::RenameFileOver(fresh, path)) return true;
  plat::RemoveFile(fresh);
  reason = "the record cannot be replaced (another program holds it open, it is read-only, or no rights)";
  return false;
}

// Replaces the file as a whole: the new text beside it, on the disk, then
// renamed over it. On failure, reason says which step failed.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& reason) {
  // A first record may find its log folder missing, so the folder is created before any side file.
  plat::ForceDirectories(plat::ExtractFilePath(path));
  const std::string fresh = path + ".new";
  for (int tries = 1;; ++tries) {
    if (TryReplaceFile(path, fresh, text, reason)) return true;
    // The last failed try's reason stays in reason for the caller.
    if (tries == kReplaceTries) return false;
    plat::SystemClock().Sleep(kReplaceRetryMs);
  }
}

// Reads the file with every sharing, so that its writer can replace it meanwhile.
plat::TIniFile LoadShared(const std::string& path) {
  std::string bytes;
  // An unreadable or missing file gives an empty INI, so every key reads as its default.
  if (!plat::ReadWholeFile(path, bytes)) return plat::TIniFile();
  return plat::TIniFile::FromBytes(bytes);
}

// Machine values that note a record that cannot be written, each as
// "<record path>\n<text>": why, and the backup plug-in's unsaved record.
const char* const kHostRecordFailureValue = "HostRecordFailure";
const char* const kBackupRecordFailureValue = "BackupRecordFailure";
const char* const kBackupRecordUnsavedValue = "BackupRecordUnsaved";

// The noted text for the record at path; "" when none, or noted for another path.
std::string Noted(const char* name, const std::string& path) {
  std::string value;
  // The value must be longer than the path, begin with it and have a line feed right after it. A
  // note on another path, or one holding only the path, gives "".
  if (!plat::ReadMachineValue(name, value) || value.size() <= path.size() || value.compare(0, path.size(), path) != 0 ||
      value[path.size()] != '\n')
    return std::string();
  return value.substr(path.size() + 1);
}

void Note(const char* name, const std::string& path, const std::string& text) {
  plat::WriteMachineValue(name, path + "\n" + text);
}

// Removes the note when it is the record's; true when no note is left.
bool ClearNote(const char* name, const std::string& path) {
  std::string value;
  if (!plat::ReadMachineValue(name, value)) return true;
  // A note for another path is left alone and reported as still present, so the caller keeps
  // checking on later writes. A missing value counts as none left.
  return value.compare(0, path.size() + 1, path + "\n") == 0 && plat::RemoveMachineValue(name);
}

// Whether a note may be left (by this module, or a process before it): a
// success then clears it, and looks no more once none is left.
std::atomic<bool> HostMayBeNoted{true};
std::atomic<bool> BackupMayBeNoted{true};

// Writes the record's text, and notes the outcome: a failure as
// "cannot write <path>: <reason>" (and the unsaved text, when given a name
// for it), a success by clearing what was noted.
bool WriteRecord(const std::string& path, const std::string& text, std::atomic<bool>& mayBeNoted,
                 const char* failureName, const char* unsavedName, std::string* failure) {
  std::string reason;
  if (ReplaceFile(path, text, reason)) {
    // After a success the notes are read only while one may remain; once both are gone, later
    // successes skip the machine values entirely.
    if (mayBeNoted) {
      const bool failureGone = ClearNote(failureName, path);
      const bool unsavedGone = !unsavedName || ClearNote(unsavedName, path);
      mayBeNoted = !(failureGone && unsavedGone);
    }
    return true;
  }
  const std::string why = "cannot write " + path + ": " + reason;
  // Set before noting, so the next success clears this note even in a process that never saw one.
  mayBeNoted = true;
  Note(failureName, path, why);
  // Only the backup record keeps its unsaved text, which ReadBackupRecord uses while it is newer
  // than the file.
  if (unsavedName) Note(unsavedName, path, text);
  if (failure) *failure = why;
  return false;
}

std::string JoinNumbers(const std::vector<int64_t>& numbers) {
  std::string out;
  // Comma-joined without spaces: {10, 20} gives "10,20". An empty list gives "", so the key is not
  // written.
  for (int64_t n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

std::vector<int64_t> SplitNumbers(const std::string& text) {
  std::vector<int64_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(pos, end - pos);
    // Only plain digit runs shorter than 19 characters are taken, so stoll cannot overflow or
    // throw. Signs, spaces and empty parts are dropped: "10,,-5,20" gives {10, 20}.
    if (!part.empty() && part.size() < 19 && part.find_first_not_of("0123456789") == std::string::npos)
      out.push_back(std::stoll(part));
    pos = end + 1;
  }
  return out;
}

// Plug-in names are compared with ASCII letters upper-cased, so "a.dll" and "A.DLL" match.
std::string Folded(const std::string& name) { return plat::UpperAscii(name); }

bool AtOrAfter(const std::string& later, const std::string& earlier) {
  int64_t a = 0, b = 0;
  // False unless both times parse, so an empty or damaged later time never counts as at or after
  // anything.
  return plat::ParseUtc(later, a) && plat::ParseUtc(earlier, b) && a >= b;
}

TBackupRecord BackupFrom(const plat::TIniFile& ini) {
  TBackupRecord record;
  record.LastSuccess = Read(ini, "Backup", "LastSuccess");
  record.LastFailure = Read(ini, "Backup", "LastFailure");
  record.LastRun = Read(ini, "Backup", "LastRun");
  record.LastResult = Read(ini, "Backup", "LastResult");
  // A negative count reads as 0 before the cast to unsigned.
  record.RequestedRuns = static_cast<uint32_t>(std::max(0, ini.ReadInteger("Backup", "RequestedRuns", 0)));
  return record;
}

}  // namespace

TPluginRecord* THostRecord::Find(const std::string& file) {
  for (TPluginRecord& p : Plugins)
    if (Folded(p.File) == Folded(file)) return &p;
  return nullptr;
}

const TPluginRecord* THostRecord::Find(const std::string& file) const {
  // Reuses the non-const search; the result is handed back as const, so nothing changes through
  // it.
  return const_cast<THostRecord*>(this)->Find(file);
}

TPluginRecord& THostRecord::Get(const std::string& file) {
  if (TPluginRecord* found = Find(file)) return *found;
  // Appending can move the vector's elements, so pointers or references from earlier Find or Get
  // calls may no longer be valid.
  Plugins.push_back(TPluginRecord());
  Plugins.back().File = file;
  return Plugins.back();
}

std::string HostRecordPath(const std::string& programFolder) {
  return LogFolder(programFolder, "Service") + "status.ini";
}

std::string BackupRecordPath(const std::string& programFolder) {
  return LogFolder(programFolder, "Backup") + "state.ini";
}

std::string UpdateRecordPath(const std::string& programFolder) {
  return LogFolder(programFolder, "Restarter") + "state.ini";
}

namespace {
// The restarter's record's texts, each under its key in [Update].
const std::pair<const char*, std::string TUpdateRecord::*> kUpdateRecordTexts[] = {
    {"LastRun", &TUpdateRecord::LastRun},
    {"LastResult", &TUpdateRecord::LastResult},
    {"LastFiles", &TUpdateRecord::LastFiles},
    {"LastReason", &TUpdateRecord::LastReason},
    {"LastInstalled", &TUpdateRecord::LastInstalled},
    {"LastInstalledFiles", &TUpdateRecord::LastInstalledFiles}};
}  // namespace

TUpdateRecord ReadUpdateRecord(const std::string& programFolder) {
  const plat::TIniFile ini = LoadShared(UpdateRecordPath(programFolder));
  TUpdateRecord record;
  record.Runs = static_cast<uint32_t>(std::max(0, ini.ReadInteger("Update", "Runs", 0)));
  // The same table drives RecordUpdateResult's writing, so keys and fields stay paired in both
  // directions.
  for (const auto& text : kUpdateRecordTexts) record.*text.second = Read(ini, "Update", text.first);
  return record;
}

bool RecordUpdateResult(const std::string& programFolder, const std::string& result, const std::string& files,
                        const std::string& reason) {
  // Read-modify-write: fields not set here, such as LastInstalled, keep their earlier values.
  TUpdateRecord record = ReadUpdateRecord(programFolder);
  ++record.Runs;
  record.LastRun = plat::FormatUtc(plat::Clock().UtcSeconds());
  record.LastResult = result;
  record.LastFiles = files;
  record.LastReason = reason;
  // Only an installed result moves the last-installed time and files; other results leave the last
  // install on record.
  if (result == update_result::Installed) {
    record.LastInstalled = record.LastRun;
    record.LastInstalledFiles = files;
  }
  TIniText ini;
  ini.Section("Update");
  ini.Value("Runs", std::to_string(record.Runs));
  for (const auto& text : kUpdateRecordTexts) ini.Value(text.first, record.*text.second);
  std::string reasonNotWritten;
  // Written without WriteRecord, so a failure notes nothing among the machine values and its
  // reason is dropped; the caller only sees false.
  return ReplaceFile(UpdateRecordPath(programFolder), ini.Text(), reasonNotWritten);
}

THostRecord ReadHostRecord(const std::string& programFolder) {
  THostRecord record;
  const plat::TIniFile ini = LoadShared(HostRecordPath(programFolder));
  record.ProcessId = static_cast<uint32_t>(ini.ReadInteger("Service", "ProcessId", 0));
  record.Started = Read(ini, "Service", "Started");
  record.FirstStart = Read(ini, "Service", "FirstStart");
  record.Stopped = Read(ini, "Service", "Stopped");
  record.LastAlert = Read(ini, "Service", "LastAlert");
  record.Written = Read(ini, "Service", "Written");
  record.LastCheck = Read(ini, "Update", "LastCheck");
  record.LastCheckResult = Read(ini, "Update", "LastCheckResult");
  record.LastCheckFailed = ini.ReadInteger("Update", "LastCheckFailed", 0) != 0;
  record.LastCheckAdvice = Read(ini, "Update", "LastCheckAdvice");
  record.LastCheckStaged = ini.ReadInteger("Update", "LastCheckStaged", 0) != 0;
  record.Checks = static_cast<uint32_t>(ini.ReadInteger("Update", "Checks", 0));
  record.FailingSince = Read(ini, "Update", "FailingSince");
  record.FailingReported = Read(ini, "Update", "FailingReported");
  record.HeldRelease = Read(ini, "Update", "HeldRelease");
  record.HeldFrom = Read(ini, "Update", "HeldFrom");
  const std::string prefix = Folded(kPluginSectionPrefix);
  for (const std::string& section : ini.SectionNames()) {
    // Section names are matched against the prefix in upper case; other sections are ignored.
    if (section.compare(0, prefix.size(), prefix) != 0) continue;
    TPluginRecord p;
    p.File = Read(ini, section, "File");
    // The section name after the prefix serves as the file name when no File key was written.
    if (p.File.empty()) p.File = section.substr(prefix.size());
    p.Version = Read(ini, section, "Version");
    p.State = Read(ini, section, "State");
    p.Reason = Read(ini, section, "Reason");
    p.Reported = Read(ini, section, "Reported");
    p.Md5 = Read(ini, section, "Md5");
    p.Crashes = SplitNumbers(Read(ini, section, "Crashes"));
    p.CrashesMd5 = Read(ini, section, "CrashesMd5");
    p.QuarantinedMd5 = Read(ini, section, "QuarantinedMd5");
    p.QuarantinedAt = Read(ini, section, "QuarantinedAt");
    p.Holds = static_cast<uint32_t>(std::max(0, ini.ReadInteger(section, "Holds", 0)));
    p.HeldUntil = Read(ini, section, "HeldUntil");
    record.Plugins.push_back(p);
  }
  return record;
}

bool WriteHostRecord(const std::string& programFolder, const THostRecord& record, std::string* failure) {
  TIniText ini;
  ini.Section("Service");
  // A zero process id is written as empty, so the key is left out and reads back as 0.
  ini.Value("ProcessId", record.ProcessId ? std::to_string(record.ProcessId) : std::string());
  ini.Value("Started", record.Started);
  ini.Value("FirstStart", record.FirstStart);
  ini.Value("Stopped", record.Stopped);
  ini.Value("LastAlert", record.LastAlert);
  ini.Value("Written", record.Written);
  // The whole [Update] section, HeldRelease and HeldFrom included, is written only once a check
  // has been recorded. Without LastCheck none of those fields are saved.
  if (!record.LastCheck.empty()) {
    ini.Section("Update");
    ini.Value("LastCheck", record.LastCheck);
    ini.Value("LastCheckResult", record.LastCheckResult);
    // LastCheckFailed is written as 0 or 1, whereas a false LastCheckStaged writes nothing; both
    // read back as false.
    ini.Value("LastCheckFailed", record.LastCheckFailed ? "1" : "0");
    ini.Value("LastCheckAdvice", record.LastCheckAdvice);
    ini.Value("LastCheckStaged", record.LastCheckStaged ? "1" : std::string());
    ini.Value("Checks", std::to_string(record.Checks));
    ini.Value("FailingSince", record.FailingSince);
    ini.Value("FailingReported", record.FailingReported);
    ini.Value("HeldRelease", record.HeldRelease);
    ini.Value("HeldFrom", record.HeldFrom);
  }
  for (const TPluginRecord& p : record.Plugins) {
    // One section per plug-in, in vector order, named after its file. File is also stored as a
    // key, which ReadHostRecord prefers over the section name.
    ini.Section(kPluginSectionPrefix + p.File);
    ini.Value("File", p.File);
    ini.Value("Version", p.Version);
    ini.Value("State", p.State);
    ini.Value("Reason", p.Reason);
    ini.Value("Reported", p.Reported);
    ini.Value("Md5", p.Md5);
    ini.Value("Crashes", JoinNumbers(p.Crashes));
    ini.Value("CrashesMd5", p.CrashesMd5);
    ini.Value("QuarantinedMd5", p.QuarantinedMd5);
    ini.Value("QuarantinedAt", p.QuarantinedAt);
    ini.Value("Holds", p.Holds ? std::to_string(p.Holds) : std::string());
    ini.Value("HeldUntil", p.HeldUntil);
  }
  // The host record keeps no unsaved copy; only its failure reason is noted.
  return WriteRecord(HostRecordPath(programFolder), ini.Text(), HostMayBeNoted, kHostRecordFailureValue, nullptr,
                     failure);
}

TBackupRecord ReadBackupRecord(const std::string& programFolder) {
  const std::string path = BackupRecordPath(programFolder);
  const TBackupRecord record = BackupFrom(LoadShared(path));
  const std::string unsaved = Noted(kBackupRecordUnsavedValue, path);
  if (unsaved.empty()) return record;
  const TBackupRecord newer = BackupFrom(plat::TIniFile::FromBytes(unsaved));
  // The noted copy wins unless the file's LastRun is at or after the copy's, and it also wins when
  // either time fails to parse. For example, a file at 10:00 and a copy at 10:05 gives the copy.
  return AtOrAfter(record.LastRun, newer.LastRun) ? record : newer;
}

std::string HostRecordWriteFailure(const std::string& programFolder) {
  return Noted(kHostRecordFailureValue, HostRecordPath(programFolder));
}

std::string BackupRecordWriteFailure(const std::string& programFolder) {
  return Noted(kBackupRecordFailureValue, BackupRecordPath(programFolder));
}

bool WriteBackupRecord(const std::string& programFolder, const TBackupRecord& record, std::string* failure) {
  TIniText ini;
  ini.Section("Backup");
  ini.Value("LastSuccess", record.LastSuccess);
  ini.Value("LastFailure", record.LastFailure);
  ini.Value("LastRun", record.LastRun);
  ini.Value("LastResult", record.LastResult);
  // Zero requested runs writes no key.
  if (record.RequestedRuns) ini.Value("RequestedRuns", std::to_string(record.RequestedRuns));
  return WriteRecord(BackupRecordPath(programFolder), ini.Text(), BackupMayBeNoted, kBackupRecordFailureValue,
                     kBackupRecordUnsavedValue, failure);
}

TUpdateHealth UpdateHealth(const std::string& programFolder, const std::vector<std::string>& runningBefore,
                           uint32_t processId, std::string& reason) {
  if (runningBefore.empty()) return TUpdateHealth::Healthy;  // nothing to run again
  const THostRecord host = ReadHostRecord(programFolder);
  // Until the new process has written its own id into the host record, the plug-in states are not
  // trusted: a record left by the old process reads as Pending.
  if (processId == 0 || host.ProcessId != processId) return TUpdateHealth::Pending;
  bool pending = false;
  for (const std::string& file : runningBefore) {
    const TPluginRecord* p = host.Find(file);
    // A plug-in not yet recorded or still loading only postpones the answer. The loop goes on so
    // that a later plug-in's failure is still found.
    if (!p || p->State == plugin_state::Loading) {
      pending = true;
      continue;
    }
    // Any other state, such as returned or quarantined, fails at once, even if an earlier plug-in
    // was pending.
    if (p->State != plugin_state::Running) {
      reason = "the plug-in " + file + " is " + p->State + (p->Reason.empty() ? "" : " (" + p->Reason + ")");
      return TUpdateHealth::Failed;
    }
    // The backup plug-in must also have finished a run since this process started. For example,
    // Started at 10:00 with LastRun at 09:58 or empty stays Pending, while LastRun at 10:02
    // counts.
    if (Folded(file) == Folded(kBackupPluginFile) && !AtOrAfter(ReadBackupRecord(programFolder).LastRun, host.Started))
      pending = true;
  }
  return pending ? TUpdateHealth::Pending : TUpdateHealth::Healthy;
}

std::vector<std::string> RunningPlugins(const std::string& programFolder) {
  std::vector<std::string> running;
  for (const TPluginRecord& p : ReadHostRecord(programFolder).Plugins)
    if (p.State == plugin_state::Running) running.push_back(p.File);
  return running;
}
