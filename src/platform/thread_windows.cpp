// Threads on Windows: CreateThread with the stack size as a reservation.
#include <cassert>
#include <memory>
#include <utility>

#include "base/format.h"
#include "platform/thread.h"
#include "platform/win_error.h"
#include "platform/windows_h.h"

namespace bgt::platform {

struct Thread::Native {
  HANDLE handle;
};

namespace {

DWORD WINAPI threadMain(LPVOID arg) {
  // Frees the function and its captures on this thread once it has returned.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

Result<Thread> Thread::start(std::function<void()> fn, size_t stackBytes) {
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  // Without the reservation flag, stackBytes would set the memory committed at the start and leave
  // the reserved size at the default.
  HANDLE h = CreateThread(nullptr, stackBytes, threadMain, arg.get(),
                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == nullptr) return Error(fmt("CreateThread: %s", windowsErrorText(GetLastError())));
  arg.release();  // the thread owns it now
  Thread t;
  t.native_ = new Native{h};
  return t;
}

void Thread::join() {
  assert(joinable());
  WaitForSingleObject(native_->handle, INFINITE);
  // Waiting does not release the handle; it has to be closed as well.
  CloseHandle(native_->handle);
  delete std::exchange(native_, nullptr);
}

void Thread::detach() {
  assert(joinable());
  // Closing the handle does not stop the thread; it only gives up the means to wait for it.
  CloseHandle(native_->handle);
  delete std::exchange(native_, nullptr);
}

}  // namespace bgt::platform
