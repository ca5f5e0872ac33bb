// Windows form of host_loop.h: GetMessageA/DispatchMessageA, with the host's
// tasks posted to a message-only window.
#include "apps/host/host_loop.h"

#include <windows.h>

namespace veq::host {
namespace {

constexpr UINT kTaskMessage = WM_APP + 1;  // wParam: task, lParam: argument
constexpr char kWindowClass[] = "VeqHostTasks";

LRESULT CALLBACK TaskWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kTaskMessage) {
    auto* task = reinterpret_cast<void (*)(void*)>(wParam);
    task(reinterpret_cast<void*>(lParam));
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// The handle PostHostTask needs: a window whose procedure runs the tasks. Windows delivers its
// messages on the thread that called OpenHostLoop, so that same thread must call RunHostLoop or
// DrainHostLoop.
struct HostLoop {
  HWND window;
};

HostLoop* OpenHostLoop() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = TaskWindowProcedure;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  HWND window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
  return window != nullptr ? new HostLoop{window} : nullptr;
}

bool PostHostTask(HostLoop* loop, void (*task)(void*), void* argument) {
  // Posting only queues the task: true means accepted, not yet run, so `argument` must stay valid
  // until the window procedure has called the task.
  return loop != nullptr && task != nullptr &&
         PostMessageA(loop->window, kTaskMessage, reinterpret_cast<WPARAM>(task),
                      reinterpret_cast<LPARAM>(argument)) != 0;
}

void RunHostLoop() {
  MSG message;
  // GetMessageA gives 0 for WM_QUIT and -1 on failure; testing for more than 0 ends the loop on
  // both.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

void DrainHostLoop() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    // WM_QUIT is discarded here, and draining goes on until the queue is empty.
    if (message.message != WM_QUIT) DispatchMessageA(&message);
  }
}

void QuitHostLoop() { PostQuitMessage(0); }

}  // namespace veq::host
