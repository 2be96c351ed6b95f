#include "restarter/FileSwap.h"

// The programs' version: a file operation is followed by nothing.
void AfterSwapFileOperation() {}
