#pragma once
// Port numbers across restarts: with a state file or fixed ports configured, the proxy registry takes its
// numbers from the records of the last run and the fixed ports instead of counting from the first number.

#include "core/config.hpp"

namespace korvane::app {

// Sets up the process-wide registry before the first reconciliation pass. A damaged state file is logged
// and set aside; the ports are then numbered afresh.
void keepPortNumbers(const StartupConfig& startup);

}  // namespace korvane::app
