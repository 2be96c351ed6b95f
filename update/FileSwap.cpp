#include "update/FileSwap.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "update/UpdateKey.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Sync.h"
#include "trace/XYTrace.h"

namespace {

// Journal lines, each followed by a tab and its checksum and ended by "\n".
// The begin line and the plan are written and flushed together before the
// first operation; "installed" and "rollback" each on their own.
const char* const kBegin = "begin ";         // + who began it: process id and time
const char* const kFolder = "folder ";       // + relative folder: may be created
const char* const kKeep = "keep ";           // + relative path: an installed file that may be kept in old\ .
const char* const kIn = "in ";               // + relative path: a staged file may move in
const char* const kInstalled = "installed";  // every file is in
const char* const kRollBack = "rollback";    // a roll-back has begun

const char* const kNoKey = "The update journal cannot be sealed, there is no update key";

struct TSwapPaths {
  std::string Program, Swap, Journal, Old, Away;
  ISwapObserver* Observer;
  TSwapPaths(const std::string& programFolder, ISwapObserver* observer)
      : Program(programFolder),
        Swap(programFolder + kSwapFolderName + plat::PathDelim),
        Journal(Swap + kJournalName),
        Old(Swap + "old" + plat::PathDelim),
        Away(Swap + "away" + plat::PathDelim),
        Observer(observer) {}
  void Done() const {
    if (Observer) Observer->AfterFileOperation();
  }
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string After(const std::string& line, const char* kind) { return line.substr(std::string(kind).size()); }

// The unkeyed checksum (FNV-1a) the previous version sealed its journal lines
// with: anybody can make it, so a line that carries it is recognised as not
// this installation's, and not acted on.
std::string UnkeyedChecksum(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(hash));
  return hex;
}

// A line the undo may act on: a known kind, and a path that stays inside the
// program folder and out of the road's own folders.
bool SafeLine(const std::string& text) {
  std::string path;
  if (StartsWith(text, kFolder)) {
    path = After(text, kFolder);
    if (path.empty() || path.back() != plat::PathDelim[0]) return false;
    path.pop_back();
  } else if (StartsWith(text, kKeep)) {
    path = After(text, kKeep);
  } else if (StartsWith(text, kIn)) {
    path = After(text, kIn);
  } else {
    return StartsWith(text, kBegin) || text == kInstalled || text == kRollBack;
  }
  return IsSafeRelativePath(path);
}

// The lines of the journal that pass their keyed checksum and the path rule.
// A line torn by a crash names an operation that never happened and is left
// out silently; any other failing line is reported when report is set, and
// foreign tells whether some line carried the unkeyed checksum.
std::vector<std::string> ReadJournal(const std::string& path, bool report, bool* foreign = nullptr) {
  std::vector<std::string> lines;
  std::string bytes;
  if (foreign) *foreign = false;
  if (!plat::ReadWholeFile(path, bytes)) return lines;
  size_t pos = 0;
  int number = 0;
  bool unkeyed = false;
  for (size_t end; (end = bytes.find('\n', pos)) != std::string::npos; pos = end + 1) {
    ++number;
    const std::string line = bytes.substr(pos, end - pos);
    const size_t tab = line.rfind('\t');
    const std::string text = line.substr(0, tab == std::string::npos ? 0 : tab);
    const std::string checksum = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    if (checksum.empty() || checksum != KeyedChecksum(text)) {
      if (!checksum.empty() && checksum == UnkeyedChecksum(text)) {
        unkeyed = true;
      } else if (report) {
        WriteTrace(TraceError, "Update journal line ignored, damaged: line " + std::to_string(number));
      }
      continue;
    }
    if (!SafeLine(text)) {
      if (report) WriteTrace(TraceError, "Update journal line ignored, unsafe path: " + text);
      continue;
    }
    lines.push_back(text);
  }
  if (unkeyed && report)
    WriteTrace(TraceError, "Update journal lines ignored, not this installation's (no key): " + path);
  if (foreign) *foreign = unkeyed;
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Appends journal lines (JournalLine's) and hands them to the disk.
bool AppendLines(const std::string& journal, const std::string& lines) {
  plat::TFile file = plat::TFile::OpenAppend(journal);
  return file && file.Write(lines.data(), lines.size()) && file.Flush();
}

// The folders on the way to relativeFolder (relative, ending in a separator)
// that do not exist, parents first.
std::vector<std::string> MissingFolders(const std::string& programFolder, std::string relativeFolder) {
  std::vector<std::string> missing;
  while (!relativeFolder.empty()) {
    const std::string trimmed = relativeFolder.substr(0, relativeFolder.size() - 1);
    if (plat::DirectoryExists(programFolder + trimmed)) break;
    missing.insert(missing.begin(), relativeFolder);
    relativeFolder = plat::ExtractFilePath(trimmed);
  }
  return missing;
}

// Every file below the kept folder, relative to it (so to the program folder).
// Links are not ours and are left alone.
void ListKept(const std::string& folder, const std::string& relative, std::vector<std::string>& files) {
  for (const plat::TDirEntry& e : plat::ListFolder(folder, "*")) {
    if (e.IsDirectory)
      ListKept(folder + e.Name + plat::PathDelim, relative + e.Name + plat::PathDelim, files);
    else if (!e.IsLink)
      files.push_back(relative + e.Name);
  }
}

// The kept copies: files in old\ that are not merely a second name of the
// installed file (a keep whose new file never came, held open by another
// program so that the name cannot go yet).
std::vector<std::string> KeptFiles(const TSwapPaths& paths) {
  std::vector<std::string> files, kept;
  if (plat::DirectoryExists(paths.Old) && !plat::IsLink(paths.Swap + "old")) ListKept(paths.Old, "", files);
  for (const std::string& file : files)
    if (!plat::SameFile(paths.Old + file, paths.Program + file)) kept.push_back(file);
  return kept;
}

// Moves a file out of the program folder into the swap's away\ folder; a rename
// works on a running program or a loaded DLL too. A name there that cannot be
// freed (the image of a program that still runs, put away by an earlier swap)
// never blocks: the file takes the next free name.
bool PutAway(const std::string& installed, const std::string& away) {
  plat::ForceDirectories(plat::ExtractFilePath(away));
  for (int n = 0; n < kAwayNames; ++n) {
    const std::string name = n == 0 ? away : away + "." + std::to_string(n);
    if (plat::FileExists(name) && !plat::RemoveFile(name)) continue;
    if (plat::RenameFile(installed, name)) return true;
  }
  return false;
}

// Puts the kept copy of relative back; true when it is back or there is none.
bool PutBack(const TSwapPaths& paths, const std::string& relative) {
  const std::string installed = paths.Program + relative;
  const std::string old = paths.Old + relative;
  // Without a kept copy the installed file is still the old one (the keep
  // never happened) or has been put back already.
  if (!plat::FileExists(old)) return true;
  if (plat::FileExists(installed)) {
    if (plat::SameFile(old, installed)) {
      // The new file never came: the kept name is a second name of the
      // installed one, which stays.
      if (plat::RemoveFile(old)) paths.Done();
      return true;
    }
    if (plat::RenameFileOver(old, installed)) {
      paths.Done();
      return true;
    }
    if (!PutAway(installed, paths.Away + relative)) {
      WriteTrace(TraceError, "Could not put back: " + installed);
      return false;
    }
    paths.Done();
  }
  plat::ForceDirectories(plat::ExtractFilePath(installed));
  if (!plat::RenameFile(old, installed)) {
    WriteTrace(TraceError, "Could not put back: " + installed);
    return false;
  }
  paths.Done();
  return true;
}

// Takes a file the update added out of the program folder; true when none
// lies at its place any more. Whatever lies there came with the update (the
// plan names as added only what was not there when it was made).
bool RemoveAdded(const TSwapPaths& paths, const std::string& relative) {
  const std::string installed = paths.Program + relative;
  if (!plat::FileExists(installed)) return true;
  if (!PutAway(installed, paths.Away + relative)) {
    WriteTrace(TraceError, "Could not remove added file: " + installed);
    return false;
  }
  paths.Done();
  return true;
}

// The file a step of the plan moved (an added or a kept one); empty for a
// folder step or anything else.
std::string SteppedFile(const std::string& step) {
  if (StartsWith(step, kIn)) return After(step, kIn);
  if (StartsWith(step, kKeep)) return After(step, kKeep);
  return std::string();
}

// Undoes the plan of a journal, last first, and puts back whatever lies in
// old\ whether the journal names it or not. Every step reads from the disk how
// far its file got, so that undoing a plan that was carried out in part, or
// undoing again after a crash in the middle, is safe.
bool Undo(const TSwapPaths& paths, const std::vector<std::string>& lines) {
  bool ok = true;
  const std::vector<std::string> keptFiles = KeptFiles(paths);
  std::set<std::string> kept(keptFiles.begin(), keptFiles.end()), done;
  for (const std::string& line : lines)
    if (StartsWith(line, kKeep)) kept.insert(After(line, kKeep));
  std::vector<std::string> steps(lines.rbegin(), lines.rend());
  for (const std::string& file : keptFiles) steps.push_back(kKeep + file);
  for (const std::string& step : steps) {
    if (StartsWith(step, kFolder)) {
      // Only an empty folder goes: anything in it was not ours.
      const std::string folder = paths.Program + After(step, kFolder);
      if (plat::DirectoryExists(folder) && plat::RemoveFolder(folder)) paths.Done();
      continue;
    }
    const std::string relative = SteppedFile(step);
    if (relative.empty() || !done.insert(relative).second) continue;
    const bool back = kept.count(relative) ? PutBack(paths, relative) : RemoveAdded(paths, relative);
    ok = back && ok;
  }
  // Nothing kept may go with the swap's folder.
  for (const std::string& file : KeptFiles(paths)) {
    WriteTrace(TraceError, "Kept file not put back: " + paths.Old + file);
    ok = false;
  }
  return ok;
}

// Undoes the journal's swap; true when everything is back: then the swap's
// folder goes, and the staging folder, which is never installed on top of an
// undone swap. Otherwise the journal and the kept files stay.
bool UndoJournal(const TSwapPaths& paths, const std::vector<std::string>& lines) {
  // Record the roll-back first: once it has begun, it is finished, whatever
  // the journal said before.
  const std::string rollBack = JournalLine(kRollBack);
  if (!Contains(lines, kRollBack) && !rollBack.empty()) {
    AppendLines(paths.Journal, rollBack);
    paths.Done();
  }
  if (!Undo(paths, lines)) return false;
  plat::RemoveFile(paths.Journal);
  plat::RemoveTree(paths.Swap);
  plat::RemoveTree(paths.Program + kStagingFolderName);
  return true;
}

// Drops the kept files of a finished swap, the journal last, so that a crash
// on the way leaves a journal that still says the new set is in place.
void DropKept(const TSwapPaths& paths) {
  plat::RemoveTree(paths.Old);
  plat::RemoveFile(paths.Journal);
  plat::RemoveTree(paths.Swap);
}

}  // namespace

std::string JournalLine(const std::string& text) {
  const std::string checksum = KeyedChecksum(text);
  return checksum.empty() ? std::string() : text + "\t" + checksum + "\n";
}

TFileSwap::TFileSwap(const std::string& programFolder, ISwapObserver* observer)
    : FProgramFolder(programFolder), FObserver(observer) {}

void TFileSwap::Record(const std::string& lines) {
  const TSwapPaths paths(FProgramFolder, FObserver);
  if (lines.empty()) throw std::runtime_error(kNoKey);
  if (!AppendLines(paths.Journal, lines))
    throw std::runtime_error("Could not write the update journal: " + paths.Journal);
  paths.Done();
}

void TFileSwap::RequirePlanned(const std::set<std::string>& kind, const std::string& relativePath) const {
  if (!kind.count(relativePath)) throw std::runtime_error("Not in the update's plan: " + relativePath);
}

TFileSwap::TRecovery TFileSwap::Recover() {
  const TSwapPaths paths(FProgramFolder, FObserver);
  const bool journal = plat::FileExists(paths.Journal);
  if (!journal && KeptFiles(paths).empty()) return TRecovery::Nothing;
  bool foreign = false;
  const std::vector<std::string> lines = ReadJournal(paths.Journal, true, &foreign);
  if (lines.empty() && foreign && KeptFiles(paths).empty()) {
    // Nothing of it may be acted on, and nothing was kept: every installed
    // file stays as it is, and the journal goes, so that it blocks no update.
    plat::RemoveFile(paths.Journal);
    plat::RemoveTree(paths.Swap);
    return TRecovery::Nothing;
  }
  if (Contains(lines, kInstalled) && !Contains(lines, kRollBack)) {
    // Its restarter ended in the health window: the new set is whole.
    DropKept(paths);
    WriteTrace(TraceProgress, "Interrupted update kept, all its files were installed");
    return TRecovery::Kept;
  }
  if (!UndoJournal(paths, lines)) {
    WriteTrace(TraceError, "Interrupted update could not be rolled back completely");
    return TRecovery::Failed;
  }
  WriteTrace(TraceProgress, "Interrupted update rolled back");
  return TRecovery::RolledBack;
}

void TFileSwap::Begin(const std::vector<std::string>& relativePaths) {
  const TSwapPaths paths(FProgramFolder, FObserver);
  if (plat::FileExists(paths.Journal) || !KeptFiles(paths).empty())
    throw std::runtime_error("An interrupted update is not settled: " + paths.Journal);
  plat::RemoveTree(paths.Swap);
  plat::ForceDirectories(paths.Swap);
  FFiles.clear();
  FDone.clear();
  FPlannedKeeps.clear();
  FPlannedMoves.clear();
  FPlannedFolders.clear();
  FBeginLine = kBegin + std::to_string(plat::CurrentProcessId()) + " " + std::to_string(plat::Clock().MonotonicMs());
  // A folder comes before every file in it, so that the undo (last first)
  // meets it after them.
  std::vector<std::string> steps{FBeginLine};
  for (const std::string& relative : relativePaths) {
    for (const std::string& folder : MissingFolders(FProgramFolder, plat::ExtractFilePath(relative)))
      if (FPlannedFolders.insert(folder).second) steps.push_back(kFolder + folder);
    if (plat::FileExists(FProgramFolder + relative) && FPlannedKeeps.insert(relative).second)
      steps.push_back(kKeep + relative);
    if (FPlannedMoves.insert(relative).second) steps.push_back(kIn + relative);
  }
  std::string plan;
  for (const std::string& step : steps) {
    const std::string line = JournalLine(step);
    if (line.empty()) throw std::runtime_error(kNoKey);  // nothing is begun
    plan += line;
  }
  Record(plan);
}

bool TFileSwap::Owned() const {
  const std::vector<std::string> lines = ReadJournal(TSwapPaths(FProgramFolder, FObserver).Journal, false);
  return !lines.empty() && lines.front() == FBeginLine;
}

void TFileSwap::CreateFolder(const std::string& relativeFolder) {
  const TSwapPaths paths(FProgramFolder, FObserver);
  for (const std::string& folder : MissingFolders(FProgramFolder, relativeFolder)) {
    RequirePlanned(FPlannedFolders, folder);
    plat::ForceDirectories(FProgramFolder + folder);
    paths.Done();
  }
}

void TFileSwap::KeepInstalled(const std::string& relativePath) {
  const TSwapPaths paths(FProgramFolder, FObserver);
  const std::string installed = FProgramFolder + relativePath;
  const std::string old = paths.Old + relativePath;
  RequirePlanned(FPlannedKeeps, relativePath);
  if (FDone.insert(relativePath).second) FFiles.push_back(relativePath);
  plat::ForceDirectories(plat::ExtractFilePath(old));
  // A hard link keeps the installed name in place until the new file replaces
  // it; without links the file is renamed aside until the new one moves in.
  if (!plat::LinkFile(installed, old) && !plat::RenameFile(installed, old))
    throw std::runtime_error("Could not keep existing file: " + installed);
  paths.Done();
}

void TFileSwap::MoveIn(const std::string& staged, const std::string& relativePath) {
  const TSwapPaths paths(FProgramFolder, FObserver);
  const std::string target = FProgramFolder + relativePath;
  RequirePlanned(FPlannedMoves, relativePath);
  if (FDone.insert(relativePath).second) FFiles.push_back(relativePath);
  const std::string failure = "Could not move update file: " + staged + " to: " + target;
  if (plat::FileExists(target)) {
    if (plat::RenameFileOver(staged, target)) {
      paths.Done();
      return;
    }
    // A running program or a loaded DLL cannot be replaced, only renamed:
    // its kept link already holds the old content.
    if (!PutAway(target, paths.Away + relativePath)) throw std::runtime_error(failure);
    paths.Done();
  }
  if (!plat::RenameFile(staged, target)) throw std::runtime_error(failure);
  paths.Done();
}

void TFileSwap::MarkInstalled() { Record(JournalLine(kInstalled)); }

bool TFileSwap::RollBack() {
  const TSwapPaths paths(FProgramFolder, FObserver);
  if (!Owned()) return false;
  return UndoJournal(paths, ReadJournal(paths.Journal, true));
}

void TFileSwap::Commit() {
  if (!Owned()) return;
  DropKept(TSwapPaths(FProgramFolder, FObserver));
}

bool RecoverInterruptedSwap(const std::string& programFolder) {
  // A restarter at work owns the swap, whatever its journal says now.
  const plat::TNamedMutex restarter = plat::TNamedMutex::Acquire(kRestarterMutexName, 0);
  if (!restarter.Held()) return false;
  const TFileSwap::TRecovery recovery = TFileSwap(programFolder).Recover();
  return recovery == TFileSwap::TRecovery::RolledBack || recovery == TFileSwap::TRecovery::Failed;
}
