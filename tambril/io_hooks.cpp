// The hooks the file layer reports to (io_hooks.h), and the write signals.
#include "tambril/io_hooks.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

#include "tambril/io_calls.h"

namespace tambril {

void IgnoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace io {
namespace {
std::atomic<Hooks*> g_hooks{nullptr};
}  // namespace

Hooks* SetHooks(Hooks* hooks) { return g_hooks.exchange(hooks); }

namespace detail {
int Before(const Event& event) {
  Hooks* h = g_hooks.load(std::memory_order_acquire);
  if (!h) return 0;
  const int error = h->before(event);
  if (error) errno = error;
  return error;
}
void After(const Event& event) {
  if (Hooks* h = g_hooks.load(std::memory_order_acquire)) h->after(event);
}
}  // namespace detail
}  // namespace io
}  // namespace tambril
