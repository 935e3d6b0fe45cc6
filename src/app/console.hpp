#pragma once
// The console the banner and the log go to. Every text the service prints is UTF-8 (adapter names
// among them); console_linux.cpp, console_windows.cpp.

namespace korvane::app {

// Makes the console show UTF-8 output as the characters it encodes. Called once, before anything is
// printed.
void useUtf8Console();

}  // namespace korvane::app
