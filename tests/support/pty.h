// A child process whose controlling terminal is a fresh pseudo-terminal, for
// tests of terminal behaviour: the test holds both ends, types into the
// master, reads what the child shows, and inspects the terminal's settings.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bgt::test {

// Thread safety: unsafe; one test thread.
class PtyChild {
 public:
  PtyChild() = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // Kills a child that is still running and closes every descriptor.
  ~PtyChild();

  // Opens the pseudo-terminal. False (with a gtest failure) when that fails.
  bool open();
  // Forks; the child starts a new session with the terminal as its
  // controlling terminal, runs `body` and exits with its result. `body` may
  // exec. Only after open().
  bool start(const std::function<int()>& body);

  // Types `bytes` on the terminal.
  void type(std::string_view bytes);
  // Reads what the child shows until `want` appears or `timeoutMs` passes;
  // returns everything read so far (also kept in shown()).
  std::string readUntil(std::string_view want, int timeoutMs);
  // Reads whatever else the child has shown, until nothing more comes for
  // `quietMs` (call after wait(), to see that nothing unexpected was shown).
  void drain(int quietMs);
  const std::string& shown() const { return shown_; }

  // Waits up to `timeoutMs` for the child to end; its wait status, or
  // nothing on time-out.
  std::optional<int> wait(int timeoutMs);

  // The terminal's current settings (read through the slave end).
  struct termios settings() const;

  int slave() const { return slave_; }
  pid_t pid() const { return pid_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

// True when two sets of terminal settings are the same in every flag,
// control character and speed.
bool sameSettings(const struct termios& a, const struct termios& b);

}  // namespace bgt::test
