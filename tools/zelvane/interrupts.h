// SIGINT and SIGTERM as a request to stop, while a scope asks for it: the render stops at the next
// frame and removes every temporary output on the way out, instead of the program ending at once.
#pragma once

namespace zelvane_tool {

// While any scope is alive, SIGINT and SIGTERM set the flag Interrupted() reads. Scopes nest (a
// command that runs another inside it): the outermost one installs the handlers and clears the flag,
// inner ones keep both as they are, and the handlers the program had come back when the outermost
// one ends.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};
bool Interrupted();

}  // namespace zelvane_tool
