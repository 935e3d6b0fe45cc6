#ifdef _WIN32
#include "app/stop_signals.hpp"

#include <windows.h>

#include <csignal>
#include <thread>

namespace korvane::app {
namespace {

// After a close, log-off or shutdown event the system ends the process as soon as the handler returns,
// with a status of its own, and in any case a few seconds later. Holding the handler lets the main task,
// which ends the process with status 0 once it sees the signal, come first.
[[noreturn]] void waitForTheMainTask() {
  for (;;) Sleep(INFINITE);
}

// The C runtime maps Ctrl+C to SIGINT by itself, but Ctrl+Break to SIGBREAK and the other events to
// nothing; raise() hands each to the handler the signal set installed.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      std::raise(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      waitForTheMainTask();
    default:
      return FALSE;
  }
}

// A program that loads user32.dll (OpenSSL does) no longer gets the log-off and shutdown console events;
// Windows tells its windows instead. A hidden window on a thread of its own receives them.
LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        std::raise(SIGTERM);
        waitForTheMainTask();
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void watchEndOfSession() {
  std::thread([] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = onWindowMessage;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KorvaneEndOfSession";
    if (!RegisterClassW(&windowClass)) return;
    // A top-level window that is never shown: message-only windows miss the end-of-session broadcast.
    if (!CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, windowClass.hInstance,
                         nullptr)) {
      return;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }).detach();
}

}  // namespace

void subscribeToStopSignals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  watchEndOfSession();
}

}  // namespace korvane::app
#endif
