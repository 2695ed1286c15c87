// The state of one HTTP/1 connection's codec, for both roles.
//
// A `Codec` owns the bytes received on the connection that nobody has consumed yet (the read
// buffer), the buffer in which message heads are encoded (reused from head to head), and the
// state of the one message exchange in flight: the body framing of the outgoing body, the
// request method that decides how a response is framed, and the verdicts that the connection
// state reads after a head has been written or refused.
//
// Not thread-safe: the binding layer holds one lock per codec around every operation. The head
// parsers and encoders and the body framing are separate files that work on this state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/http1/encode.h"
#include "engine/http1/tokenizer.h"
#include "engine/vocab/method.h"

namespace corvale::h1 {

struct CodecConfig {
  static constexpr std::size_t kMinBufSize = 8192;
  static constexpr std::size_t kDefaultMaxBufSize = 417792;
  static constexpr std::size_t kDefaultHeaderSlots = 100;

  // Header slots offered to the request-head tokenizer; none means kDefaultHeaderSlots.
  std::optional<std::size_t> max_headers;
  bool ignore_invalid_headers = false;  // request heads only
  bool title_case_headers = false;      // response heads only
  bool date_header = true;              // response heads get a Date field
  // The cap on an incomplete head in the read buffer; at least kMinBufSize.
  std::size_t max_buf_size = kDefaultMaxBufSize;
};

class Codec {
 public:
  explicit Codec(const CodecConfig& cfg) noexcept : cfg_(cfg) {}
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  const CodecConfig& config() const noexcept { return cfg_; }

  // Starts the next message: drops the retained encoder and the recorded method, clears
  // parse_error_status and the flags (trailers allowed becomes true). The read buffer, the head
  // buffer and the configuration stay; the head tokenizer reads the buffer afresh.
  void reset_message() noexcept;

  // Appends a copy of the bytes to the read buffer (no size limit here).
  void feed(std::string_view data) noexcept { read_buf.append(data); }
  // Removes the whole read buffer and returns it; the returned buffer may share its block with
  // the read buffer, so that restore_buffered can join it back without a copy.
  BytesMut take_buffered() noexcept {
    scan.reset();
    return read_buf.split();
  }
  // Appends a buffer to the end of the read buffer: an empty read buffer takes it over, a buffer
  // that still adjoins the read buffer's contents joins without a copy, anything else is copied.
  void restore_buffered(BytesMut&& buf) noexcept {
    if (read_buf.empty()) scan.reset();
    read_buf.unsplit(static_cast<BytesMut&&>(buf));
  }
  std::size_t buffered() const noexcept { return read_buf.size(); }

  // Body at its end: no encoder, or a Length encoder with nothing remaining.
  bool body_is_eof() const noexcept { return !encoder || encoder->is_eof(); }

  // ---- state (read and written by the head parsers and encoders) ------------------------------
  BytesMut read_buf;
  // How far the head tokenizer has read into read_buf. Appending keeps it valid; whoever removes
  // bytes from the front of read_buf or replaces it must reset it.
  ScanState scan;
  BytesMut head_buf;
  std::optional<Encoder> encoder;
  std::optional<vocab::OwnedMethod> method;
  std::optional<uint16_t> parse_error_status;
  bool request_connection_close = false;
  bool trailers_allowed = true;
  bool response_is_last = false;
  bool response_close_delimited = false;

 private:
  CodecConfig cfg_;
};

}  // namespace corvale::h1
