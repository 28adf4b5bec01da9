// The process entry: runs realMain and ends the process with its exit code.
#include <exception>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/format.h"
#include "key/key.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // The process holds the API key: no core file may carry it to disk.
  bgt::platform::disableCoreDumps();
  bgt::platform::keepFreedMemory();
  if (argc > 0) bgt::setProgramPath(argv[0]);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bgt::FdWriter out(1);
  bgt::FdWriter err(2);
  int code;
  try {
    code = bgt::realMain(args, out, err);
  } catch (const std::exception& e) {
    err.write(bgt::fmt("burrowgate: %v\n", e.what()));
    code = 1;
  } catch (...) {
    err.write("burrowgate: unexpected failure\n");
    code = 1;
  }
  bgt::platform::exitNow(code);
}
