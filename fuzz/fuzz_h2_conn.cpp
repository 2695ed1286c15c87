// Arbitrary bytes from a peer through the frame decoder into the HTTP/2 connection state, in
// either role, with the driver's reactions a real read pump has: stream errors are answered
// with reset_on_error, new server streams get a response, the pump takes and gives back its
// batches. Nothing may crash, and the state's own bookkeeping must hold after every event.
//
// Input: [config][bytes...]. config bit 0: server role; bit 1: take the pending bytes after
// every event (else only every 64 events); bit 2: a small connection window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/http2/conn_state.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace corvale;
using namespace corvale::h2;

// Multiplying by 8 and adding 8 gives each stream id its own non-null value, so stream 0 maps to 8
// and stream 1 to 16. The result points at no object and is not dereferenced here; it only has to
// satisfy the null check in check_invariants.
Handle fake_handle(uint32_t sid) { return reinterpret_cast<Handle>(static_cast<uintptr_t>(sid) * 8 + 8); }

void check_invariants(const ConnectionState& s) {
  uint64_t live = 0;
  for (const auto& [sid, r] : s.streams) {
    // A released record may stay in the map, but it no longer counts towards num_streams and its
    // state must already be closed.
    if (!r.released) ++live;
    if (r.released) FUZZ_CHECK(r.state.is_closed());
    FUZZ_CHECK(r.handle != nullptr);
  }
  FUZZ_CHECK(live == s.num_streams);
  FUZZ_CHECK(s.unflushed_acks <= kMaxUnflushedAcks);
  FUZZ_CHECK(s.reset_store.size() <= ResetStore::kCapacity);
  FUZZ_CHECK(s.conn_recv_flow.window() <= kMaxWindow);
}

// Answers a newly opened stream with a head and then up to eight sends of one 40000-byte body.
// Each call gets the whole body plus the offset reached so far: if the first took 16384 bytes, the
// second starts there with 23616 left. A call that sends nothing ends the loop, and the rest of
// the body is not retried later.
void respond(ConnectionState& s, uint32_t sid) {
  SendVerdict v;
  if (s.send_response_head(sid, 200, http::HeaderFields(), false, v)) return;
  static const char body[40000] = {};
  uint64_t off = 0;
  for (int i = 0; i < 8; ++i) {
    SendVerdict d;
    if (s.send_data(sid, std::string_view(body, sizeof body), off, true, d) || d.bare_stop) return;
    off += d.sent;
    if (d.done || d.sent == 0) return;
  }
}

// Returns false when an error is left after the reaction to it, which tells the caller to stop
// feeding events.
bool apply(ConnectionState& s, Codec& decoder, FrameEvent& ev) {
  Status e;
  switch (event_kind(ev)) {
    case EventKind::Headers: {
      auto& h = std::get<HeadersEvent>(ev);
      HeadersInfo f;
      f.stream_id = h.stream_id;
      f.end_stream = h.end_stream;
      f.informational = h.is_informational();
      f.content_length = h.content_length;
      f.content_length_invalid = h.content_length_invalid;
      f.status = h.pseudo.status;
      HeadersVerdict v;
      e = s.recv_headers(f, fake_handle(h.stream_id), v);
      if (!e && v.kind == HeadersKind::Opened) respond(s, h.stream_id);
      break;
    }
    case EventKind::Data: {
      auto& d = std::get<DataEvent>(ev);
      DataInfo f;
      f.stream_id = d.stream_id;
      f.end_stream = d.end_stream;
      f.len = d.data().size();
      f.flow_controlled_len = d.flow_controlled_len;
      f.padding = d.padding;
      DataVerdict v;
      e = s.recv_data(f, v);
      // Delivered data is given back at once, as if the application had consumed it immediately.
      // The frame itself is released only when the verdict says it was budgeted.
      if (!e && v.deliver) {
        s.release_capacity(d.stream_id, static_cast<uint32_t>(d.data().size()));
        if (v.budgeted) s.release_data_frame(d.stream_id, d.data().size());
      }
      break;
    }
    case EventKind::Settings: {
      auto& st = std::get<SettingsEvent>(ev);
      if (st.ack) {
        e = s.recv_settings_ack([&](auto f) { f(decoder); });
      } else {
        SettingsResult out;
        e = s.recv_settings(st, out);
      }
      break;
    }
    case EventKind::Ping: {
      auto& p = std::get<PingEvent>(ev);
      uint8_t flags;
      e = s.recv_ping(p.ack, p.data, flags);
      break;
    }
    case EventKind::GoAway: {
      auto& g = std::get<GoAwayEvent>(ev);
      GoAwayResult out;
      e = s.recv_go_away(g.last_stream_id, g.error_code, nullptr, out);
      break;
    }
    case EventKind::WindowUpdate: {
      auto& w = std::get<WindowUpdateEvent>(ev);
      Vec<Handle> out;
      e = s.recv_window_update(w.stream_id, w.increment, out);
      break;
    }
    case EventKind::RstStream: {
      auto& r = std::get<RstStreamEvent>(ev);
      std::optional<PeerReset> out;
      e = s.recv_reset(r.stream_id, r.error_code, out);
      break;
    }
    case EventKind::StreamError: {
      auto& se = std::get<StreamErrorEvent>(ev);
      ResetVerdict v;
      e = s.reset_on_error(se.stream_id, se.error_code, v);
      break;
    }
    case EventKind::Priority:
      break;
  }
  // The reset's own result replaces the stream error, so a stream error that was answered lets the
  // run go on, while any other kind stays in e and ends it.
  if (e && e->kind == ConnError::Kind::Stream) {
    ResetVerdict v;
    e = s.reset_on_error(e->stream_id, e->reason, v);
  }
  s.maybe_goaway_reply();
  return !e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t config = data[0];
  ConnConfig c;
  c.is_server = (config & 1) != 0;
  c.connection_window = (config & 4) ? 1000 : 1 << 20;
  c.max_concurrent_streams = 16;
  ConnectionState s(c);
  Codec decoder(c.is_server);
  s.begin();
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Vec<FrameEvent> events;
  // The whole input is decoded before any event is applied, so a decoding error skips the
  // connection state entirely.
  if (decoder.decode_frames(bytes, events)) return 0;
  uint64_t n = 0;
  for (FrameEvent& ev : events) {
    const bool ok = apply(s, decoder, ev);
    check_invariants(s);
    // With bit 1 set the counter is not advanced; without it, batches are taken after events 64,
    // 128 and so on.
    if ((config & 2) || ++n % 64 == 0) {
      TakenBatch b = s.take_pending();
      s.give_back_batch(static_cast<BytesMut&&>(b.buffer));
      Vec<Handle> woken;
      s.credit_written(woken);
    }
    // Stopping only here means the state left by a failing event is still checked.
    if (!ok) break;
  }
  Vec<StoppedStream> out;
  // Runs after clean and failed runs alike, and must leave no stream behind.
  s.fail(nullptr, "done", out);
  FUZZ_CHECK(s.streams.empty() && s.num_streams == 0);
  return 0;
}
