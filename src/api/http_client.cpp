/*
 * Peels one request wrapper off an error.
 */
#include "api/http_client.h"

namespace bgt {

Error unwrapURLError(const Error& err) {
  // A Request error without a cause stays whole.
  if (err.is(ErrorKind::Request) && err.cause() != nullptr) return *err.cause();
  return err;
}

}  // namespace bgt
