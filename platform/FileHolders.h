#pragma once
// Which running programs hold a file open: named where a file cannot be
// replaced, so that a person knows what to close.
//
// Windows: asks the Restart Manager, which knows the processes that have the
// file open (a session of its own per call). POSIX: the open files of every
// process the caller may look into (/proc/<pid>/fd), matched by device and
// inode, so that any path of the file finds it; a process's name is its
// /proc/<pid>/comm. Either way the calling process counts like any other.
//
// Any thread; never throws; slow (it looks at every process): for errors, not
// for every file operation.
#include <string>
#include <vector>

namespace plat {

// "name (pid N)" for each process that holds the file, in the order of their
// ids; empty when none does, the file does not exist, or the system cannot
// tell (Wine's Restart Manager, a process the caller may not look into).
std::vector<std::string> ProgramsHoldingFile(const std::string& path);

}  // namespace plat
