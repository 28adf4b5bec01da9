#include "net/stream.h"

namespace bgt {

Error timeoutError() { return Error("timed out", ErrorKind::TimedOut); }

bool isTimeout(const Error& err) { return findKind(err, ErrorKind::TimedOut) != nullptr; }

}  // namespace bgt
