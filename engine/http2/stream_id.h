// HTTP/2 stream identifiers (RFC 9113 section 5.1.1).
//
// A stream id is 31 bits: 0 is the connection, odd ids are opened by the client, even ids by the
// server. The top bit of the 32-bit field on the wire is reserved: every id read from a frame has
// it cleared, so no frame fails on it. An id handed in by the caller is different: a value of
// 2^31 or more is a mistake of the caller, refused before anything is written or changed.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvale::h2 {

using StreamId = uint32_t;

inline constexpr uint32_t kMaxStreamId = 0x7FFFFFFFu;

// The id carried by a 32-bit field read from the wire: the reserved top bit cleared.
inline constexpr StreamId stream_id_from_wire(uint32_t raw) noexcept { return raw & kMaxStreamId; }

// Whether a caller's value may be used as a stream id (bit 31 clear). The refusal text is
// kStreamIdMsbText.
inline constexpr bool stream_id_valid(uint64_t value) noexcept { return value <= kMaxStreamId; }
inline constexpr std::string_view kStreamIdMsbText = "invalid stream ID -- MSB is set";

// Odd ids belong to the client; 0 (the connection) does not.
inline constexpr bool is_client_initiated(StreamId id) noexcept { return (id & 1u) != 0; }

}  // namespace corvale::h2
