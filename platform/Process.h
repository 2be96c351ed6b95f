#pragma once
// Processes: start a program, or run one and wait for it. Any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

uint32_t CurrentProcessId();
// The full path of the program file a running process was started from; ""
// when there is no such process or it may not be asked.
std::string ProcessImagePath(uint32_t processId);

// Starts a program with its arguments and working folder and does not wait.
// Windows: the arguments are quoted onto one command line as the C runtime
// parses it back. True when the process was created.
bool StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& workingFolder);

// Starts a program, waits for it to end and gives its exit code, or -1 when it
// could not be started.
int RunAndWait(const std::string& program, const std::vector<std::string>& args,
               const std::string& workingFolder = std::string());

// Runs a console tool in the background and waits at most timeoutMs for it:
// no window shows (Windows), and a tool still running then is ended. Its exit
// code, or -1 when it could not be started or was ended.
int RunToolAndWait(const std::string& program, const std::vector<std::string>& args, uint32_t timeoutMs);

// The same with input written to the tool's standard input (then closed) and
// what it writes to its standard output and error given back in output. For
// what must not show on a command line (a password): a pipe is seen by the
// two processes only.
int RunToolWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     std::string& output, uint32_t timeoutMs);

}  // namespace plat
