/*
 * Puts per-message codec state back to its initial values between two exchanges on one connection.
 */
#include "engine/http1/codec.h"

namespace corvale::h1 {

void Codec::reset_message() noexcept {
  encoder.reset();
  method.reset();
  parse_error_status.reset();
  request_connection_close = false;
  response_is_last = false;
  response_close_delimited = false;
  trailers_allowed = true;
  scan.reset();
}

}  // namespace corvale::h1
