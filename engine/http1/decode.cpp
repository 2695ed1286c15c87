/*
 * Turns received bytes into body pieces, one step per decode() call, for bodies framed by length,
 * by chunked coding or by the close of the transport. decode() first answers from the recorded
 * failure or the completion flag, then hands over to the step for its kind. The chunked step
 * alternates between splitting whole data pieces off the read buffer and passing framing bytes one
 * at a time to chunked_byte, which also collects trailer lines. When that machine finishes,
 * finish_trailers has the collected block tokenized and validated before the body counts as
 * complete. Helpers below return false after storing the failure, and the step then builds its
 * result from what was stored.
 */
#include "engine/http1/decode.h"

#include "engine/base/invariant.h"
#include "engine/http1/tokenizer.h"

namespace corvale::h1 {

namespace {

constexpr std::string_view kIncompleteBody = "end of file before message length reached";
constexpr std::string_view kEofInSizeLine = "unexpected EOF during chunk size line";

// The largest chunk size that can take one more hex digit without leaving 64 bits.
constexpr uint64_t kMaxSizeBeforeDigit = 0x0FFF'FFFF'FFFF'FFFFull;

// The value of a hex digit, or -1.
inline int hex_value(unsigned char b) noexcept {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the front of the `n` bytes at `p` (its code point in
// `*cp`), or 0 when they do not start with one (overlong forms, surrogates and code points above
// U+10FFFF are not valid).
std::size_t utf8_seq_len(const unsigned char* p, std::size_t n, uint32_t* cp) noexcept {
  // Reads p[0] without looking at n, so callers must pass at least one byte; both callers loop
  // only while bytes remain.
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  uint32_t c, min;
  if ((b0 & 0xe0) == 0xc0) {
    // The lead byte gives the length, its own payload bits and the smallest code point that needs
    // this length; min is what exposes overlong forms later.
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with c = 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    c = (c << 6) | (p[i] & 0x3f);
  }
  // C0 80 decodes to 0, which is below min 0x80, and is refused here. The upper bound is needed
  // because a four-byte form can carry values up to 0x1FFFFF.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return len;
}

bool valid_utf8(std::string_view s) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  uint32_t cp;
  while (i < s.size()) {
    std::size_t l = utf8_seq_len(p + i, s.size() - i, &cp);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

// Digits come out lowest first, so they are buffered and written back in reverse. Eight places
// hold any 32-bit value, and do-while makes zero print as "0".
void append_hex(String& out, uint32_t v) noexcept {
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v);
  while (n) out += tmp[--n];
}

// Meant for byte values: 255 needs three of the four places, and a number above 9999 would overrun
// tmp.
void append_decimal(String& out, unsigned v) noexcept {
  char tmp[4];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += tmp[--n];
}

// A quoted, escaped string when `s` is valid UTF-8, else the list of its byte values.
void render_part(String& out, std::string_view s) noexcept {
  if (!valid_utf8(s)) {
    out += '[';
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i) out += ", ";
      append_decimal(out, static_cast<unsigned char>(s[i]));
    }
    out += ']';
    return;
  }
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    // The whole string passed valid_utf8 above, so l is at least 1 and cp is set; without that
    // check a zero length would leave this loop stuck.
    std::size_t l = utf8_seq_len(p + i, s.size() - i, &cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        } else {
          out.append(s.data() + i, l);
        }
    }
    i += l;
  }
  out += '"';
}

// Why a trailer section was refused: an invalid-input I/O error with a static or composed text.
struct TrailerFault {
  // Only one of the two texts is filled on a fault; finish_trailers takes the composed one when it
  // is not empty and this one otherwise.
  std::string_view fixed;
  String owned;
};

String field_fault(std::string_view what, std::string_view name, std::string_view value) noexcept {
  String text(what);
  text += render_field_debug(name, value);
  return text;
}

// Parses a trailer section (its field lines and the final empty line) that holds `lines` field
// lines by the decoder's count. The fields share `block`.
std::optional<http::HeaderFields> parse_trailer_block(const Bytes& block, std::size_t lines,
                                                      TrailerFault* fault) noexcept {
  // Equal to the default trailer line limit, so sections within the default limits use the stack
  // slots; only a caller that raised the limit reaches the heap.
  constexpr std::size_t kStackSlots = 100;
  HeaderSlot stack_slots[kStackSlots];
  Vec<HeaderSlot> heap_slots;
  HeaderSlot* slots = stack_slots;
  if (lines > kStackSlots) {
    heap_slots.resize(lines);
    slots = heap_slots.data();
  }
  std::string_view buf = block.view();
  // The line count bounds the slots handed to the tokenizer, so it must come from the same bytes
  // as the block.
  HeadResult r = tokenize_header_block(buf, slots, lines);
  if (r.failed()) {
    fault->fixed = tokenize_error_text(r.error);
    return std::nullopt;
  }
  if (r.incomplete()) {
    fault->fixed = "Partial header";
    return std::nullopt;
  }
  if (r.head_len != buf.size()) {
    // The chunked framing ends the section at CRLF CRLF, but the tokenizer found an empty line
    // ended by a bare LF before it: the fields after it would be lost without a word.
    fault->fixed = tokenize_error_text(TokenizeError::NewLine);
    return std::nullopt;
  }
  http::HeaderFields fields;
  for (std::size_t i = 0; i < r.header_count; ++i) {
    // Slots are resolved against buf, which views block, so the name and value can be shared from
    // that block below.
    std::string_view name = slots[i].name.in(buf);
    std::string_view value = slots[i].value.in(buf);
    auto n = http::FieldName::parse_shared(block, name);
    if (!n) {
      fault->owned = field_fault("Invalid header name: ", name, value);
      return std::nullopt;
    }
    auto v = http::FieldValue::parse_shared(block, value);
    if (!v) {
      fault->owned = field_fault("Invalid header value: ", name, value);
      return std::nullopt;
    }
    bool stored =
        fields.append(static_cast<http::FieldName&&>(*n), static_cast<http::FieldValue&&>(*v));
    CV_ASSERT(stored, "a trailer section fits in a header map");
  }
  return fields;
}

}  // namespace

String render_field_debug(std::string_view name, std::string_view value) noexcept {
  String out("Header { name: ");
  render_part(out, name);
  out += ", value: ";
  render_part(out, value);
  out += " }";
  return out;
}

// Zero length is marked complete here, so is_complete() is already true before the first decode().
BodyDecoder BodyDecoder::length(uint64_t n) noexcept {
  BodyDecoder d(DecoderKind::Length);
  d.remaining_ = n;
  d.complete_ = (n == 0);
  return d;
}

BodyDecoder BodyDecoder::chunked(ChunkedLimits limits) noexcept {
  BodyDecoder d(DecoderKind::Chunked);
  d.limits_ = limits;
  return d;
}

BodyDecoder BodyDecoder::close() noexcept { return BodyDecoder(DecoderKind::Close); }

// Matches the exact lower-case names. A chunked decoder made this way gets the default limits.
std::optional<BodyDecoder> BodyDecoder::from_kind_name(std::string_view kind,
                                                       uint64_t length) noexcept {
  if (kind == "length") return BodyDecoder::length(length);
  if (kind == "chunked") return BodyDecoder::chunked();
  if (kind == "close") return BodyDecoder::close();
  if (kind == "empty") return BodyDecoder::empty();
  return std::nullopt;
}

// Returns false so that a byte handler can record the failure and leave in one statement. The view
// is kept for later decode() calls, so the text must have static lifetime.
bool BodyDecoder::fail(IoKind io, std::string_view fixed) noexcept {
  failure_.emplace(Failure{io, fixed, String()});
  return false;
}

// For texts composed at run time, which the failure then owns. The text must not be empty, since
// Failure::text() falls back to the fixed text in that case.
bool BodyDecoder::fail_owned(IoKind io, String text) noexcept {
  failure_.emplace(Failure{io, std::string_view(), static_cast<String&&>(text)});
  return false;
}

// Builds a fresh error from the stored failure on each call, which is how repeated decode() calls
// report the same one. Requires failure_ to be set.
DecodeResult BodyDecoder::failed_result() const noexcept {
  return DecodeResult{DecodeStatus::Failed, Bytes(),
                      H1EngineError::body_io(failure_->io, failure_->text())};
}

// Takes the front n bytes off the read buffer; the callers cap n at what is buffered.
DecodeResult BodyDecoder::data_result(std::size_t n) noexcept {
  return DecodeResult{DecodeStatus::Data, buf_.split_to(n).freeze(), std::nullopt};
}

DecodeResult BodyDecoder::decode() noexcept {
  // Failure is tested first and completion second, so no kind-specific step runs again once either
  // is reached, even if more bytes are fed.
  if (failure_) return failed_result();
  if (complete_) return DecodeResult{DecodeStatus::Complete, Bytes(), std::nullopt};
  switch (kind_) {
    case DecoderKind::Length: return decode_length();
    case DecoderKind::Chunked: return decode_chunked();
    case DecoderKind::Close: return decode_close();
  }
  CV_UNREACHABLE("decoder kind");
}

DecodeResult BodyDecoder::decode_length() noexcept {
  if (remaining_ == 0) {
    complete_ = true;
    return DecodeResult{DecodeStatus::Complete, Bytes(), std::nullopt};
  }
  // End of input matters only once the buffer is empty: bytes fed before mark_eof() are still
  // delivered first.
  if (buf_.empty()) {
    if (!eof_) return DecodeResult{DecodeStatus::NeedMore, Bytes(), std::nullopt};
    fail(IoKind::UnexpectedEof, kIncompleteBody);
    return failed_result();
  }
  // The comparison is made in 64 bits, and remaining_ is narrowed only when it is no larger than
  // the buffer size. With 10 remaining and 14 buffered, n is 10 and 4 bytes stay for the next
  // message.
  std::size_t n = buf_.size() < remaining_ ? buf_.size() : static_cast<std::size_t>(remaining_);
  remaining_ -= n;
  complete_ = (remaining_ == 0);
  return data_result(n);
}

DecodeResult BodyDecoder::decode_close() noexcept {
  if (finished_) {
    complete_ = true;
    return DecodeResult{DecodeStatus::Complete, Bytes(), std::nullopt};
  }
  if (buf_.empty()) {
    // Here the end of input is the normal end of the body, not an error as in the other two kinds.
    if (!eof_) return DecodeResult{DecodeStatus::NeedMore, Bytes(), std::nullopt};
    finished_ = true;
    complete_ = true;
    return DecodeResult{DecodeStatus::Complete, Bytes(), std::nullopt};
  }
  // With 20000 bytes buffered, successive steps return 8192, 8192 and 3616 bytes.
  return data_result(buf_.size() < kClosePieceMax ? buf_.size() : kClosePieceMax);
}

// Loops until it has a result to return. For "5\r\nhello\r\n0\r\n\r\n" the first call consumes the
// size line and returns "hello"; the second consumes the remaining framing, reaches Finished and
// returns Complete.
DecodeResult BodyDecoder::decode_chunked() noexcept {
  for (;;) {
    if (state_ == ChunkedState::ChunkData) {
      if (buf_.empty()) {
        if (!eof_) return DecodeResult{DecodeStatus::NeedMore, Bytes(), std::nullopt};
        // Clears the undelivered count, so chunk_remaining() reads 0 after this failure.
        size_ = 0;
        fail(IoKind::UnexpectedEof, kIncompleteBody);
        return failed_result();
      }
      // Capped at the current chunk, so a piece never runs into the CR that follows the data. A
      // chunk may still be spread over several pieces when it arrives in parts.
      std::size_t n = buf_.size() < size_ ? buf_.size() : static_cast<std::size_t>(size_);
      size_ -= n;
      if (size_ == 0) state_ = ChunkedState::ChunkDataCr;
      return data_result(n);
    }
    if (state_ == ChunkedState::Finished) {
      // Trailers are parsed before complete_ is set, so a bad section ends in failure and the body
      // never shows as complete.
      if (trailer_buf_ && !finish_trailers()) return failed_result();
      complete_ = true;
      return DecodeResult{DecodeStatus::Complete, Bytes(), std::nullopt};
    }
    // Single-byte states: walk the buffered bytes in place and drop what was consumed at once.
    const unsigned char* p = buf_.data();
    std::size_t avail = buf_.size();
    if (avail == 0) {
      if (!eof_) return DecodeResult{DecodeStatus::NeedMore, Bytes(), std::nullopt};
      fail(IoKind::UnexpectedEof, kEofInSizeLine);
      return failed_result();
    }
    std::size_t used = 0;
    bool ok = true;
    // Stops at ChunkData so that payload is split off in bulk, and at Finished so that bytes of
    // the next message stay in the buffer.
    while (used < avail && state_ != ChunkedState::ChunkData && state_ != ChunkedState::Finished) {
      ok = chunked_byte(p[used++]);
      if (!ok) break;
    }
    // Runs on failure as well, so the offending byte is consumed too. The pointer p is not used
    // after this; the next pass fetches it again.
    buf_.advance(used);
    if (!ok) return failed_result();
  }
}

bool BodyDecoder::chunked_byte(unsigned char b) noexcept {
  using S = ChunkedState;
  // Adds one hex digit to the size. For "1A" size_ goes 0, 1, then 1 * 16 + 10 = 26. The limit is
  // tested before multiplying because the product could already have wrapped.
  auto digit = [&](int v) {
    if (size_ > kMaxSizeBeforeDigit) return fail(IoKind::InvalidData, "invalid chunk size: overflow");
    size_ = size_ * 16 + static_cast<uint64_t>(v);
    state_ = S::SizeDigits;
    return true;
  };
  switch (state_) {
    case S::SizeStart: {
      // size_ needs no reset for a new chunk: decode_chunked counted the previous one down to 0
      // before the machine could return here.
      int v = hex_value(b);
      if (v < 0) return fail(IoKind::InvalidInput, "Invalid chunk size line: missing size digit");
      return digit(v);
    }
    case S::SizeDigits: {
      int v = hex_value(b);
      if (v >= 0) return digit(v);
      if (b == '\t' || b == ' ') state_ = S::SizeSpace;
      else if (b == '\r') state_ = S::SizeLineFeed;
      else if (b == ';') state_ = S::SizeExtension;
      else return fail(IoKind::InvalidInput, "Invalid chunk size line: Invalid Size");
      return true;
    }
    case S::SizeSpace:
      if (b == '\t' || b == ' ') return true;
      if (b == '\r') state_ = S::SizeLineFeed;
      else if (b == ';') state_ = S::SizeExtension;
      else return fail(IoKind::InvalidInput, "Invalid chunk size linear white space");
      return true;
    case S::SizeExtension:
      if (b == '\r') {
        state_ = S::SizeLineFeed;
        return true;
      }
      // A bare LF is refused rather than skipped, so an extension can end only at CR.
      if (b == '\n') return fail(IoKind::InvalidData, "invalid chunk extension contains newline");
      // The count is never reset between chunks, so many small extensions add up. The byte that
      // brings it to 16384 fails; 16383 pass.
      if (++ext_bytes_ >= kChunkExtensionLimit)
        return fail(IoKind::InvalidData, "chunk extensions over limit");
      return true;
    case S::SizeLineFeed:
      if (b != '\n') return fail(IoKind::InvalidInput, "Invalid chunk size LF");
      // A zero size is the last chunk, which has no data, so the machine goes on to the trailer
      // section or the final empty line.
      state_ = size_ == 0 ? S::FinalCr : S::ChunkData;
      return true;
    case S::ChunkDataCr:
      if (b != '\r') return fail(IoKind::InvalidInput, "Invalid chunk body CR");
      state_ = S::ChunkDataLf;
      return true;
    case S::ChunkDataLf:
      if (b != '\n') return fail(IoKind::InvalidInput, "Invalid chunk body LF");
      state_ = S::SizeStart;
      return true;
    // Reached after the last chunk's size line and again after each trailer line, so the first
    // byte decides: CR starts the closing empty line, anything else starts another trailer line.
    case S::FinalCr:
      if (b == '\r') {
        // The closing CR LF is stored only when trailers exist; the tokenizer needs that empty
        // line to see the end of the block. Without trailers no buffer is ever made.
        if (trailer_buf_ && !trailer_push(b)) return false;
        state_ = S::FinalLf;
        return true;
      }
      if (!trailer_buf_) {
        // The first byte of a trailer section cannot reach the byte limit.
        trailer_buf_.emplace(64);
        trailer_buf_->push_back(b);
      } else if (!trailer_push(b)) {
        return false;
      }
      state_ = S::TrailerLine;
      return true;
    case S::TrailerLine:
      if (!trailer_push(b)) return false;
      if (b == '\r') state_ = S::TrailerLineLf;
      return true;
    case S::TrailerLineLf:
      if (b != '\n') return fail(IoKind::InvalidInput, "Invalid trailer end LF");
      // Tested before counting: with a limit of 100, the 101st line fails when its LF arrives.
      if (trailer_line_count_ >= limits_.trailer_lines)
        return fail(IoKind::InvalidData, "chunk trailers count overflow");
      ++trailer_line_count_;
      if (!trailer_push(b)) return false;
      state_ = S::FinalCr;
      return true;
    case S::FinalLf:
      if (b != '\n') return fail(IoKind::InvalidInput, "Invalid chunk end LF");
      if (trailer_buf_ && !trailer_push(b)) return false;
      state_ = S::Finished;
      return true;
    case S::ChunkData:
    case S::Finished:
      break;
  }
  CV_UNREACHABLE("single-byte chunked state");
}

// The byte is stored first and the size compared afterwards, so with the default limit a section
// of 16383 bytes passes and the 16384th byte fails. The buffer must already exist.
bool BodyDecoder::trailer_push(unsigned char b) noexcept {
  trailer_buf_->push_back(b);
  if (trailer_buf_->size() >= limits_.trailer_bytes)
    return fail(IoKind::InvalidData, "chunk trailers bytes over limit");
  return true;
}

bool BodyDecoder::finish_trailers() noexcept {
  // The frozen block backs the parsed names and values, which share its bytes instead of copying
  // them.
  Bytes block = trailer_buf_->freeze();
  trailer_buf_.reset();
  TrailerFault fault;
  auto fields = parse_trailer_block(block, trailer_line_count_, &fault);
  if (!fields) {
    if (!fault.owned.empty())
      return fail_owned(IoKind::InvalidInput, static_cast<String&&>(fault.owned));
    return fail(IoKind::InvalidInput, fault.fixed);
  }
  trailers_ = static_cast<http::HeaderFields&&>(*fields);
  return true;
}

}  // namespace corvale::h1
