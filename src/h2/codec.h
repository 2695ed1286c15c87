// The Python H2Codec class: a stand-alone HTTP/2 frame codec (one inbound frame decoder, one
// HPACK encoder and the send-side limits) behind one lock, for tests and low-level use. It knows
// no streams, windows or settings exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/py/python.h"

namespace corvale::h2_py {

// The HTTP/2 defaults, limits and client preface the module exports beside H2Codec. They are the
// engine's values (codec.cpp checks each against its engine constant), spelled out here so that
// the module's registration list needs no engine header.
inline constexpr uint32_t kDefaultHeaderTableSize = 4096;
inline constexpr uint32_t kDefaultInitialWindowSize = 65535;  // RFC 9113 section 6.5.2
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr uint32_t kMaxMaxFrameSize = 16777215;
inline constexpr uint32_t kMaxStreamId = 2147483647;
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The H2Codec type (borrowed; created on first use), or null with the error set.
PyTypeObject* h2_codec_type() noexcept;

}  // namespace corvale::h2_py
