#pragma once
// The swap of installed files for staged ones as a transaction that can always
// go back. Every installed file that is replaced is first kept in the folder
// "update.swap\old\" of the program folder (same volume: a hard link, or a
// rename where the file system has no links), then the new file is renamed over
// it, so that the installed name never goes missing where the file can be
// replaced in one step. A journal in "update.swap\" records the whole plan
// (every folder to create, every file to keep and to move in) before the first
// operation, flushed to the disk once; the undo reads from the file system how
// far each planned file got. So a run that is killed half way can be finished
// or undone by the next one:
// - swap not finished (or a roll-back begun): every kept file goes back, every
//   added file goes, every created folder goes; the old set is complete again,
//   and the staging folder is discarded, never installed on top;
// - swap finished ("installed" written): the new set stays; the restarter that
//   watches the service removes the kept files after a healthy start, or the
//   recovery after that restarter ended does.
// The journal cannot be turned against the machine: each line carries a
// checksum keyed with the installation's update key (update/UpdateKey.h), and
// a line that fails it, or names anything but a safe path inside the program
// folder, is not acted on. Whatever lies in old\ is put back by an undo,
// journal or not, and old\ goes only with an undo that completed. A journal
// whose lines carry the previous version's unkeyed checksum is not this
// installation's to trust (anybody could have written it): none of its lines
// is acted on; what it kept in old\ still goes back by the rule above, and
// with nothing kept it is discarded and every installed file stays as it is.
// (An interrupted swap of the previous version may so leave the files it
// added; it never loses one it replaced.)
// Paths relative to the program folder use the platform's separator. One
// process at a time uses a swap: the holder of the restarter mutex.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "update/UpdatePaths.h"

// Told after every file operation of a swap, journal writes included: the
// crash tests end the process there, as a kill would.
class ISwapObserver {
 public:
  virtual ~ISwapObserver() = default;
  virtual void AfterFileOperation() = 0;
};

class TFileSwap {
 public:
  enum class TRecovery { Nothing, Kept, RolledBack, Failed };

  // programFolder ends in a separator; observer, when given, must outlive the swap.
  explicit TFileSwap(const std::string& programFolder, ISwapObserver* observer = nullptr);

  // Settles what an earlier run left: undoes an unfinished swap (and discards
  // the staging folder), keeps the new set of a finished one. Writes what it
  // did to the trace log. Failed: something could not be put back; the
  // journal and every kept file stay for the next attempt.
  TRecovery Recover();
  // Starts a new journal with the plan: every relative path the swap will move
  // a file to, the missing folders on their way and the installed files among
  // them, in one write and one flush. Throws std::runtime_error when a journal
  // is still there (Recover first) or it cannot be written.
  void Begin(const std::vector<std::string>& relativePaths);
  // Creates the planned missing folders on the way to relativeFolder (relative,
  // ending in a separator), parents first.
  void CreateFolder(const std::string& relativeFolder);
  // Keeps the installed file relativePath in the old folder before it is
  // replaced. Throws std::runtime_error when it cannot be kept, or when the
  // plan did not name it.
  void KeepInstalled(const std::string& relativePath);
  // Moves the staged file to relativePath, over the kept installed file if
  // any. Throws std::runtime_error when the move fails, or when the plan did
  // not name it.
  void MoveIn(const std::string& staged, const std::string& relativePath);
  // Every file is in: from here a crash keeps the new set.
  void MarkInstalled();
  // Puts back every replaced file and removes every added file and folder.
  // False when something could not be put back (each failure goes to the
  // trace log); the journal then stays for the next attempt. Touches nothing
  // when the journal is no longer this swap's.
  bool RollBack();
  // Forgets the kept files: the new set is final. Only this swap's.
  void Commit();
  // The journal on the disk is still the one this swap began.
  bool Owned() const;

  // Relative paths of the files this swap replaced or added, in order.
  const std::vector<std::string>& Files() const { return FFiles; }

 private:
  void Record(const std::string& lines);
  void RequirePlanned(const std::set<std::string>& kind, const std::string& relativePath) const;
  std::string FProgramFolder;
  ISwapObserver* FObserver;
  std::string FBeginLine;
  std::set<std::string> FPlannedKeeps, FPlannedMoves, FPlannedFolders, FDone;
  std::vector<std::string> FFiles;
};

// For the service's start: settles a swap whose restarter is gone (see
// TFileSwap::Recover); does nothing while a restarter runs (it holds the
// restarter mutex). True when installed files were changed or could not all be
// put back: the running program may be the one that was put away, and a
// restarter should take over.
bool RecoverInterruptedSwap(const std::string& programFolder);

// A journal line as the swap writes it: the text, a tab, its keyed checksum
// and "\n"; "" when there is no update key.
std::string JournalLine(const std::string& text);
