/*
 * Allocates an alternate signal stack for the calling thread and keeps it in a thread_local owner,
 * whose destructor releases it when the thread ends.
 */
#include "util/signal_stack.hpp"

#include <signal.h>

#include <cstddef>
#include <cstdlib>

namespace velk::util {
namespace {

struct ThreadStack {
  void* memory = nullptr;
  // The stack is switched off before it is freed; otherwise a late signal could run on freed
  // memory.
  ~ThreadStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};

thread_local ThreadStack t_stack;

}  // namespace

void ensure_signal_stack() {
  if (t_stack.memory != nullptr) return;
  stack_t current{};
  // A thread that already has one (the main thread, from the panic hook) keeps it.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  std::size_t size = 64 * 1024;
  if (static_cast<std::size_t>(SIGSTKSZ) > size) size = SIGSTKSZ;
  void* memory = std::malloc(size);
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  // Recorded only once installed, so the destructor never disables a stack that was set up
  // elsewhere.
  t_stack.memory = memory;
}

}  // namespace velk::util
