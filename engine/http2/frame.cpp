/*
 * Turns a FrameError into the text that error messages embed, by indexing a constant table with
 * the enumerator's number.
 */
#include "engine/http2/frame.h"

#include "engine/base/invariant.h"

namespace corvale::h2 {

// The table is positional: index 12 must stay BadFrameSize and 21 InvalidDependencyId, so a new
// code needs its text at its own index.
std::string_view frame_error_text(FrameError e) noexcept {
  // Codes 0 to 11 are the HPACK failures, shown inside "Hpack(...)".
  static constexpr std::string_view kTexts[] = {
      "Hpack(NeedMore(UnexpectedEndOfStream))",
      "Hpack(NeedMore(IntegerUnderflow))",
      "Hpack(NeedMore(StringUnderflow))",
      "Hpack(InvalidRepresentation)",
      "Hpack(InvalidIntegerPrefix)",
      "Hpack(InvalidTableIndex)",
      "Hpack(InvalidHuffmanCode)",
      "Hpack(InvalidUtf8)",
      "Hpack(InvalidStatusCode)",
      "Hpack(InvalidPseudoheader)",
      "Hpack(InvalidMaxDynamicSize)",
      "Hpack(IntegerOverflow)",
      "BadFrameSize",
      "TooMuchPadding",
      "InvalidSettingValue",
      "InvalidWindowUpdateValue",
      "InvalidPayloadLength",
      "InvalidPayloadAckSettings",
      "InvalidStreamId",
      "MalformedMessage",
      "HeaderListWayTooLarge",
      "InvalidDependencyId",
  };
  const auto i = static_cast<std::size_t>(e);
  // A value of 22 or more has no entry and would read past the table.
  CV_ASSERT(i < sizeof(kTexts) / sizeof(kTexts[0]), "frame error code");
  return kTexts[i];
}

}  // namespace corvale::h2
