// Helpers shared by the HTTP/2 frame tests, the frame fuzz target and the frame benchmark: frame
// bytes by hand, and a text form of events, errors and the HPACK table for comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/http2/frame_decoder.h"

namespace h2_test {

// Big-endian: the shifts run 24, 16, 8, 0 and the cast keeps the low byte of each, so
// be32(0x01020304) gives the bytes 01 02 03 04.
inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A frame with the given head fields; `length` overrides the payload's length in the head.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t sid, std::string_view payload,
                         int64_t length = -1) {
  // A length of zero or more is used as given, even when it disagrees with the payload, so a test
  // can announce more or fewer bytes than follow. Only three bytes of it reach the head: 16384
  // becomes 00 40 00, and bits above the 24th are lost.
  const uint32_t n =
      length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length);
  std::string s;
  s += static_cast<char>(n >> 16);
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n);
  s += static_cast<char>(type);
  s += static_cast<char>(flags);
  // All 32 bits go out as given, so a caller can set the reserved top bit above the stream id.
  s += be32(sid);
  s += payload;
  return s;
}

// One six-byte SETTINGS entry: 16-bit id, then 32-bit value, both big-endian. Concatenated results
// form a payload for frame().
inline std::string setting(uint16_t id, uint32_t v) {
  std::string s;
  s += static_cast<char>(id >> 8);
  s += static_cast<char>(id);
  return s + be32(v);
}

// Absent reads as "-", while a value that is present but empty reads as nothing, so the two stay
// distinct in comparisons.
inline std::string opt_text(const std::optional<corvale::Bytes>& b) {
  return b ? std::string(b->view()) : "-";
}
template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "-";
}

// Expected strings in callers depend on the exact spelling and field order here. Each case relies
// on event_kind() agreeing with the alternative held, since std::get throws on a mismatch.
inline std::string describe(const corvale::h2::FrameEvent& ev) {
  using namespace corvale::h2;
  std::string s;
  switch (event_kind(ev)) {
    case EventKind::Headers: {
      const auto& h = std::get<HeadersEvent>(ev);
      const auto& p = h.pseudo;
      // Optional parts keep their place: a GET on stream 1 that ends the stream can read "HEADERS
      // 1 es m=GET s=https a=- p=/ pr=- st=- cl=- []".
      s = "HEADERS " + std::to_string(h.stream_id) + (h.end_stream ? " es" : "") +
          " m=" + (p.method ? std::string(p.method->text()) : "-") + " s=" + opt_text(p.scheme) +
          " a=" + opt_text(p.authority) + " p=" + opt_text(p.path) + " pr=" + opt_text(p.protocol) +
          " st=" + opt_num(p.status) + " cl=" + opt_num(h.content_length) +
          (h.content_length_invalid ? " cl-invalid" : "") + " [";
      // Fields appear in the order for_each visits them, and the last one also ends in "; ", as in
      // "[a: b; ]".
      h.fields.for_each([&](const corvale::http::FieldName& n, const corvale::http::FieldValue& v) {
        s += std::string(n.view()) + ": " + std::string(v.view()) + "; ";
      });
      return s + "]";
    }
    case EventKind::Data: {
      const auto& d = std::get<DataEvent>(ev);
      // The body comes last and unescaped, after the numbers, so its own spaces cannot be confused
      // with the fields before it.
      return "DATA " + std::to_string(d.stream_id) + (d.end_stream ? " es" : "") +
             " len=" + std::to_string(d.data().size()) +
             " fc=" + std::to_string(d.flow_controlled_len) + " pad=" + std::to_string(d.padding) +
             " " + std::string(d.data());
    }
    case EventKind::Priority:
      return "PRIORITY " + std::to_string(std::get<PriorityEvent>(ev).stream_id);
    case EventKind::RstStream: {
      const auto& r = std::get<RstStreamEvent>(ev);
      return "RST " + std::to_string(r.stream_id) + " " + std::to_string(r.error_code);
    }
    case EventKind::Settings: {
      const auto& t = std::get<SettingsEvent>(ev);
      // The six values are told apart by position alone; an acknowledgement without values reads
      // "SETTINGS ack - - - - - -".
      return std::string("SETTINGS") + (t.ack ? " ack" : "") + " " + opt_num(t.header_table_size) +
             " " + opt_num(t.enable_push) + " " + opt_num(t.max_concurrent_streams) + " " +
             opt_num(t.initial_window_size) + " " + opt_num(t.max_frame_size) + " " +
             opt_num(t.max_header_list_size);
    }
    case EventKind::Ping: {
      const auto& p = std::get<PingEvent>(ev);
      // The explicit length of 8 keeps zero bytes in the opaque data, where a C-string copy would
      // stop at the first.
      return std::string("PING") + (p.ack ? " ack " : " ") +
             std::string(reinterpret_cast<const char*>(p.data.data()), 8);
    }
    case EventKind::GoAway: {
      const auto& g = std::get<GoAwayEvent>(ev);
      return "GOAWAY " + std::to_string(g.last_stream_id) + " " + std::to_string(g.error_code) +
             " " + std::string(g.debug_data.view());
    }
    case EventKind::WindowUpdate: {
      const auto& w = std::get<WindowUpdateEvent>(ev);
      return "WINDOW_UPDATE " + std::to_string(w.stream_id) + " " + std::to_string(w.increment);
    }
    case EventKind::StreamError: {
      const auto& e = std::get<StreamErrorEvent>(ev);
      return "STREAM_ERROR " + std::to_string(e.stream_id) + " " + std::to_string(e.error_code);
    }
  }
  return "?";
}

inline std::string describe(const corvale::h2::FrameDecodeError& e) {
  return "ERROR " + std::to_string(e.reason()) + " " + std::string(e.message());
}

// The decoder's dynamic table, newest entry first.
inline std::string table_text(const corvale::h2::hpack::HpackDecoder& d) {
  // Starts with the size limit and the current size, so an empty table limited to 4096 reads
  // "4096/0".
  std::string s = std::to_string(d.table().max_size()) + "/" + std::to_string(d.table().size());
  for (std::size_t i = 0; i < d.table().len(); ++i) {
    const auto* e = d.table().get(i);
    // A Status entry holds its value as a number, so it is printed from there and not from the
    // value bytes.
    s += " | " + std::string(e->name_view()) + ": " +
         (e->kind == corvale::h2::hpack::HeaderKind::Status ? std::to_string(e->status)
                                                            : std::string(e->value.view()));
  }
  return s;
}

// The events of one call (one per line), or the error that ended it.
inline std::string decode_text(corvale::h2::Codec& c, std::string_view bytes) {
  corvale::Vec<corvale::h2::FrameEvent> out;
  std::optional<corvale::h2::FrameDecodeError> err = c.decode_frames(bytes, out);
  // On an error the events already placed in `out` are left out of the text. The codec is the
  // caller's, so whatever state it holds carries into the next call.
  if (err) return describe(*err);
  std::string s;
  for (const auto& e : out) s += describe(e) + "\n";
  return s;
}

}  // namespace h2_test
