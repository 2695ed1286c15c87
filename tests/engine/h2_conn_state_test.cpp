// The HTTP/2 connection state without Python: construction, the handshake and SETTINGS exchange,
// PING, GOAWAY, graceful shutdown, failure, the ways a stream leaves, the send queues and the
// pending-send buffer. Frames are read back from `pending` by a small independent splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/http2/conn_state.h"

namespace corvale::h2 {
namespace {

// The payload is a copy, so a frame stays usable after the batch buffer it was cut from is gone.
struct WireFrame {
  uint8_t type;
  uint8_t flags;
  uint32_t sid;
  std::string payload;
};

// Each byte passes through unsigned char first; where char is signed, a byte such as 0xff would
// otherwise widen to 0xffffffff and spoil the other three. The caller must make sure that four
// bytes exist from `at` on.
uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Splits whole frames off `bytes` (after an optional client preface).
std::vector<WireFrame> frames_of(std::string_view bytes, bool preface = false) {
  if (preface) {
    EXPECT_EQ(bytes.substr(0, 24), kClientPreface);
    bytes.remove_prefix(24);
  }
  std::vector<WireFrame> out;
  while (!bytes.empty()) {
    EXPECT_GE(bytes.size(), 9u);
    auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // The length is 24 bits, most significant byte first, and leaves out the 9-byte header. A
    // SETTINGS frame with three entries has 00 00 12 here, which is 18.
    const uint32_t len = (u(0) << 16) | (u(1) << 8) | u(2);
    // Byte 3 is the type, byte 4 the flags and bytes 5 to 8 the stream id. The mask clears the
    // reserved top bit, which is not part of the id.
    WireFrame f{static_cast<uint8_t>(u(3)), static_cast<uint8_t>(u(4)),
                ((u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8)) & 0x7fffffffu,
                std::string(bytes.substr(9, len))};
    out.push_back(f);
    // Even a frame with an empty payload moves the view on by 9, so the loop always makes
    // progress.
    bytes.remove_prefix(9 + len);
  }
  return out;
}

// Takes what is pending and splits it.
std::vector<WireFrame> drain(ConnectionState& c, bool preface = false) {
  // The batch must stay alive until the split is done, because the view points into its buffer.
  // Taking also empties the state, so a second drain in a test sees only what was queued since the
  // first.
  TakenBatch b = c.take_pending();
  return frames_of(b.buffer.view(), preface);
}

// Wire values are spelled out here so that the checks on frame types do not lean on constants from
// the code under test.
constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoAway = 7,
                  kWindowUpdate = 8;

// Everything but the role and the header list limit keeps its default, and many tests count on the
// resulting 65535-byte windows. The header list limit is what puts the third entry into the
// SETTINGS frame that the handshake test measures.
ConnConfig config(bool server) {
  ConnConfig c;
  c.is_server = server;
  c.max_header_list_size = 16384;
  return c;
}

// Distinct fake handles.
Handle H(uintptr_t n) { return reinterpret_cast<Handle>(n * 16); }

// Puts a stream in place without going through HEADERS: it inserts the record, forces the state
// and then moves the id counter of the role. It claims no slot, so a test that looks at slot
// counts has to set `slot_claimed` and `num_open_streams` itself.
StreamRecord& open_stream(ConnectionState& c, uint32_t sid, Handle h,
                          StreamState st = StreamState::open(Peer::Streaming, Peer::Streaming)) {
  StreamRecord& r = c.insert_stream(sid, h);
  r.state = st;
  // Without this step check_not_idle would take the id for an idle one. Opening stream 5 on a
  // client makes 7 the next id, while a server only notes 5 as the highest seen. Both counters
  // only go up, so the order in which a test opens its streams does not matter.
  if (!c.is_server && sid >= c.next_stream_id) c.next_stream_id = sid + 2;
  if (c.is_server && sid > c.highest_peer_stream_id) c.highest_peer_stream_id = sid;
  return r;
}

// Reads exactly eight characters and no terminator, so the argument must hold at least eight.
std::array<unsigned char, 8> ping_bytes(const char* s) {
  std::array<unsigned char, 8> a{};
  for (int i = 0; i < 8; ++i) a[i] = static_cast<unsigned char>(s[i]);
  return a;
}

// ---- construction ------------------------------------------------------------------------------

TEST(H2ConnConfig, ValidationTextsInOrder) {
  ConnConfig c = config(false);
  EXPECT_FALSE(validate_config(c));
  // Two fields are wrong at once from here on. The text about the frame size comes back first, and
  // the window text shows up only when the frame size is legal.
  c.max_frame_size = 16383;
  c.initial_window_size = 2147483648u;
  EXPECT_EQ(*validate_config(c), "max_frame_size must be in [16384, 16777215], got 16383");
  c.max_frame_size = 16777216;
  EXPECT_EQ(*validate_config(c), "max_frame_size must be in [16384, 16777215], got 16777216");
  // 16777215 is the inclusive upper bound, so the complaint now moves on to the window that was
  // set to 2147483648, one more than allowed.
  c.max_frame_size = 16777215;
  EXPECT_EQ(*validate_config(c), "window sizes must be <= 2147483647 (RFC 9113 6.9.1)");
  c.initial_window_size = 1;
  // The connection window is held to the same limit as the stream window.
  c.connection_window = 2147483648u;
  EXPECT_TRUE(validate_config(c));
}

// Without a configured value the budget is half the connection window, rounded down, but at least
// 25600. So 65535 gives 32767, 51200 lands exactly on the floor, and 1000 is lifted from 500 to
// 25600. A configured value is taken as it is, even 100, which is below the floor.
TEST(H2ConnConfig, DataFrameBudgetFromTheConnectionWindow) {
  struct Row {
    uint32_t window;
    std::optional<uint64_t> configured;
    uint64_t budget;
  } rows[] = {{65535, {}, 32767}, {51200, {}, 25600}, {1000, {}, 25600},
              {1048576, {}, 524288}, {1048576, 100, 100}};
  for (const Row& r : rows) {
    ConnConfig c = config(false);
    c.connection_window = r.window;
    c.data_frame_budget = r.configured;
    ConnectionState s(c);
    EXPECT_EQ(s.data_frame_budget.available(), r.budget) << r.window;
  }
}

// Both roles keep the configured limit for their own use, but it goes into the local settings only
// on a server, since a client accepts no streams from its peer. With nothing configured the limit
// is UINT64_MAX, which means unbounded.
TEST(H2ConnConfig, StreamLimitIsAnnouncedByTheServerOnly) {
  for (bool server : {false, true}) {
    ConnConfig c = config(server);
    c.max_concurrent_streams = 100;
    ConnectionState s(c);
    EXPECT_EQ(s.max_concurrent_streams, 100u);
    EXPECT_EQ(s.local_settings.max_concurrent_streams.has_value(), server);
  }
  ConnectionState s(config(false));
  EXPECT_EQ(s.max_concurrent_streams, UINT64_MAX);
}

// ---- handshake ---------------------------------------------------------------------------------

TEST(H2ConnHandshake, BeginQueuesPrefaceSettingsAndTheWindowRaise) {
  // An empty `window_update` means that SETTINGS is the only frame expected. The rows sit on both
  // sides of the threshold: a raise of 32767, half of 65535 rounded down, is announced, and a
  // raise of 32766 is not.
  struct Row {
    bool server;
    uint32_t connection_window;
    std::optional<uint32_t> window_update;
  } rows[] = {
      {false, 65535, {}},          {true, 65535, {}},
      {false, 65535 + 32767, 32767}, {true, 65535 + 32766, {}},
      {true, 1 << 20, (1 << 20) - 65535},
  };
  for (const Row& r : rows) {
    ConnConfig c = config(r.server);
    c.connection_window = r.connection_window;
    c.initial_window_size = 1000;
    ConnectionState s(c);
    s.begin();
    // State 1 means that our SETTINGS are out and not yet acknowledged. The acknowledgement moves
    // it to 2, as the next test shows.
    EXPECT_EQ(s.local_settings_state, 1);
    auto fs = drain(s, !r.server);
    ASSERT_EQ(fs.size(), r.window_update ? 2u : 1u);
    EXPECT_EQ(fs[0].type, kSettings);
    EXPECT_EQ(fs[0].flags, 0);
    // initial window (4), max frame size (5), max header list size (6).
    EXPECT_EQ(fs[0].payload.size(), 18u);
    if (r.window_update) {
      EXPECT_EQ(fs[1].type, kWindowUpdate);
      EXPECT_EQ(fs[1].sid, 0u);
      EXPECT_EQ(be32(fs[1].payload, 0), *r.window_update);
    }
    // A smaller raise is kept as capacity for a later release to announce.
    EXPECT_EQ(s.conn_recv_flow.available(), static_cast<int32_t>(r.connection_window));
  }
}

// Our own settings take effect when the peer acknowledges them, not when they are sent. Until then
// the peer may still send by the old defaults, so a stream opened in between starts with the
// 65535-byte window.
TEST(H2ConnHandshake, SettingsAckSequence) {
  ConnConfig c = config(false);
  c.initial_window_size = 1000;
  c.max_frame_size = 20000;
  c.max_header_list_size = 40000;
  ConnectionState s(c);
  Codec decoder;
  // The state does not hold the decoder. It hands its changes to this callback, which applies them
  // to whichever codec the caller owns.
  auto with = [&](auto f) { f(decoder); };
  // Before begin, an ack has nothing to acknowledge.
  auto e = s.recv_settings_ack(with);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::Protocol);
  EXPECT_EQ(e->message, "received unexpected settings ack");
  s.begin();
  StreamRecord& r = open_stream(s, 1, H(1));
  EXPECT_EQ(r.recv_flow.window(), 65535);
  ASSERT_FALSE(s.recv_settings_ack(with));
  EXPECT_EQ(s.local_settings_state, 2);
  EXPECT_EQ(s.stream_recv_window, 1000u);
  // The change is applied as a difference: 1000 - 65535 = -64535, added to an untouched window of
  // 65535, leaves 1000. A stream that had already received data would end up lower by that amount.
  EXPECT_EQ(s.find(1)->recv_flow, FlowControl(1000, 1000));
  EXPECT_EQ(decoder.max_recv_frame_size(), 20000u);
  EXPECT_EQ(decoder.max_header_list_size(), 40000u);
  EXPECT_EQ(decoder.max_continuation_frames(), 5u);
  // One SETTINGS frame allows one acknowledgement, so a second is an error just like the one that
  // came before begin.
  EXPECT_TRUE(s.recv_settings_ack(with));
}

TEST(H2ConnHandshake, OwnInitialWindowOverflowIsAFlowControlError) {
  ConnConfig c = config(true);
  c.initial_window_size = 0;
  ConnectionState s(c);
  s.begin();
  // The new initial window of 0 shifts each stream by -65535. From -2147483000 that would reach
  // -2147548535, below the smallest signed 32-bit value of -2147483648, so the acknowledgement
  // fails for the connection.
  open_stream(s, 1, H(1)).recv_flow = FlowControl(-2147483000, -2147483000);
  Codec d(true);
  auto e = s.recv_settings_ack([&](auto f) { f(d); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::FlowControl);
}

// ---- the peer's SETTINGS -----------------------------------------------------------------------

TEST(H2ConnPeerSettings, AckFirstThenEachValue) {
  ConnectionState s(config(false));
  Settings p;
  p.header_table_size = 65536;
  p.max_frame_size = 32768;
  p.max_concurrent_streams = 0;
  SettingsResult out;
  ASSERT_FALSE(s.recv_settings(p, out));
  EXPECT_TRUE(out.initial);
  // kWake is there because an acknowledgement was queued. kSlotFreed comes with an announced
  // stream limit on a client, even when that limit is 0.
  EXPECT_EQ(out.flags, flag::kWake | flag::kSlotFreed);
  EXPECT_EQ(s.peer_header_table_size, 65536u);
  // The table the encoder adopts is capped.
  EXPECT_EQ(s.hpack_encoder.pending_size_update().kind, hpack::SizeUpdate::Kind::None);
  EXPECT_EQ(s.peer_max_frame_size, 32768u);
  EXPECT_EQ(s.stream_limit, 0u);
  EXPECT_EQ(s.peer_max_concurrent_streams, 0u);
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].type, kSettings);
  // Flag 1 is ACK, and an acknowledgement must carry no payload.
  EXPECT_EQ(fs[0].flags, 1);
  EXPECT_TRUE(fs[0].payload.empty());
  SettingsResult again;
  Settings small;
  // 100 is smaller than the table in use, so the encoder now owes the peer a size update in its
  // next header block. The earlier 65536 was recorded as received but left the encoder's table
  // unchanged.
  small.header_table_size = 100;
  ASSERT_FALSE(s.recv_settings(small, again));
  // `initial` is true only for the first SETTINGS of the connection.
  EXPECT_FALSE(again.initial);
  EXPECT_EQ(again.flags, flag::kWake);
  EXPECT_EQ(s.hpack_encoder.pending_size_update().kind, hpack::SizeUpdate::Kind::One);
}

// The peer's limit restricts streams that this side opens. A server opens none, so it records the
// value, leaves `stream_limit` unset and reports no freed slot.
TEST(H2ConnPeerSettings, ServerOnlyRecordsTheStreamLimit) {
  ConnectionState s(config(true));
  Settings p;
  p.max_concurrent_streams = 7;
  SettingsResult out;
  ASSERT_FALSE(s.recv_settings(p, out));
  EXPECT_EQ(out.flags, flag::kWake);
  EXPECT_EQ(s.peer_max_concurrent_streams, 7u);
  EXPECT_FALSE(s.stream_limit);
}

// The acknowledgement is queued before the values are applied. A value that is refused therefore
// still leaves exactly one frame in the pending buffer.
TEST(H2ConnPeerSettings, BadMaxFrameSizeLeavesTheAckQueued) {
  ConnectionState s(config(true));
  Settings p;
  p.max_frame_size = 100;
  SettingsResult out;
  auto e = s.recv_settings(p, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::Value);
  EXPECT_EQ(e->message, "max_frame_size must be in [16384, 16777215], got 100");
  EXPECT_EQ(drain(s).size(), 1u);
}

TEST(H2ConnPeerSettings, InitialWindowMovesOnlySendableStreams) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));                                                  // Open
  open_stream(s, 3, H(3), StreamState::half_closed_local(Peer::Streaming));  // sent END_STREAM
  open_stream(s, 5, H(5), StreamState::half_closed_remote(Peer::Streaming));
  open_stream(s, 7, H(7), StreamState::closed_end_stream());
  // Spending 1000 bytes first makes it visible that the window is shifted by a difference and not
  // overwritten.
  ASSERT_TRUE(s.find(1)->send_flow.send_data(1000));
  Settings up;
  up.initial_window_size = 100000;
  SettingsResult out;
  ASSERT_FALSE(s.recv_settings(up, out));
  // Sorted because the order in which streams are listed for waking is not something this test
  // fixes.
  std::sort(out.wake.begin(), out.wake.end());
  EXPECT_EQ(out.wake, (Vec<Handle>{H(1), H(5)}));
  // The shift is 100000 - 65535 = 34465, and 64535 + 34465 = 99000.
  EXPECT_EQ(s.find(1)->send_flow.window(), 100000 - 1000);
  // Streams 3 and 7 have already ended their sending side, so their windows are left alone and
  // they are not woken.
  EXPECT_EQ(s.find(3)->send_flow.window(), 65535);
  EXPECT_EQ(s.find(7)->send_flow.window(), 65535);
  Settings zero;
  zero.initial_window_size = 0;
  SettingsResult down;
  ASSERT_FALSE(s.recv_settings(zero, down));
  // A smaller window cannot unblock a sender, so nobody is named.
  EXPECT_TRUE(down.wake.empty());
  // The shift of -100000 takes 99000 to -1000. A negative window is legal in HTTP/2: the stream
  // has to wait until window updates bring it above zero again.
  EXPECT_EQ(s.find(1)->send_flow.window(), -1000);
  // A stream opened now starts with the peer's new window.
  EXPECT_EQ(s.init_stream_record(nullptr).send_flow.window(), 0);
}

TEST(H2ConnPeerSettings, InitialWindowOverflowIsAFlowControlError) {
  ConnectionState s(config(false));
  // The shift is 2147483647 - 65535 = 2147418112. Added to 2147483000 it goes far past the largest
  // legal window of 2147483647, and the whole connection fails rather than the one stream.
  open_stream(s, 1, H(1)).send_flow = FlowControl(2147483000, 2147483000);
  Settings p;
  p.initial_window_size = 2147483647;
  SettingsResult out;
  auto e = s.recv_settings(p, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::FlowControl);
}

// ---- PING and the acknowledgement bound ----------------------------------------------------------

TEST(H2ConnPing, AnsweredWithTheSamePayload) {
  ConnectionState s(config(true));
  // The odd starting value proves that recv_ping writes the flags on both paths, also when there
  // is nothing to report.
  uint8_t flags = 99;
  ASSERT_FALSE(s.recv_ping(false, ping_bytes("12345678"), flags));
  EXPECT_EQ(flags, flag::kWake);
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].type, kPing);
  EXPECT_EQ(fs[0].flags, 1);
  EXPECT_EQ(fs[0].payload, "12345678");
  // An acknowledgement must not be answered, or two endpoints would bounce the same PING forever.
  ASSERT_FALSE(s.recv_ping(true, ping_bytes("12345678"), flags));
  EXPECT_EQ(flags, 0);
  EXPECT_FALSE(s.has_pending());
}

// Each answer takes memory in the pending buffer until it is written out, so a peer that asks
// without reading could make it grow without end. SETTINGS and PING are both put through the same
// steps here.
TEST(H2ConnPing, UnflushedAcknowledgementsAreBounded) {
  for (bool settings : {false, true}) {
    ConnectionState s(config(true));
    auto ack_one = [&]() -> Status {
      if (settings) {
        SettingsResult out;
        return s.recv_settings(Settings{}, out);
      }
      uint8_t f;
      return s.recv_ping(false, ping_bytes("abcdefgh"), f);
    };
    for (uint64_t i = 0; i < kMaxUnflushedAcks; ++i) ASSERT_FALSE(ack_one()) << i;
    const std::size_t held = s.pending.size();
    // A SETTINGS acknowledgement is a bare 9-byte header; a PING answer adds its 8-byte payload
    // and takes 17.
    EXPECT_EQ(held, kMaxUnflushedAcks * (settings ? 9 : 17));
    auto e = ack_one();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ConnError::Kind::Protocol);
    EXPECT_EQ(e->reason, reason::kEnhanceYourCalm);
    EXPECT_EQ(e->message, settings ? "too_many_settings" : "too_many_pings");
    // The request over the bound is refused before anything is queued for it.
    EXPECT_EQ(s.pending.size(), held);
    // Once the pump took the answers the peer may ask again.
    s.take_pending();
    EXPECT_FALSE(ack_one());
  }
}

// ---- GOAWAY ------------------------------------------------------------------------------------

TEST(H2ConnGoAway, ClientAbortsStreamsAboveTheLastId) {
  ConnectionState s(config(false));
  // The helper claims no slots, so both the marks on the streams and the total of 4 are set here
  // to give the GOAWAY something to return.
  for (uint32_t sid : {1, 3, 5, 7}) open_stream(s, sid, H(sid)).slot_claimed = true;
  s.num_open_streams = 4;
  GoAwayResult out;
  ASSERT_FALSE(s.recv_go_away(3, reason::kEnhanceYourCalm, H(100), out));
  // Streams 5 and 7 lie above the last id 3 and give their slots back. kWake is missing because
  // streams 1 and 3 are still running, so no GOAWAY is queued in reply.
  EXPECT_EQ(out.flags, flag::kSlotFreed);
  ASSERT_EQ(out.stopped.size(), 2u);
  for (const StoppedStream& st : out.stopped) {
    EXPECT_TRUE(st.handle == H(5) || st.handle == H(7));
    // The second field is true when the connection as a whole ended the stream. The tests that
    // reset a single stream expect false there.
    EXPECT_EQ(st.stop, (Stop{reason::kEnhanceYourCalm, true}));
  }
  EXPECT_FALSE(s.find(5));
  EXPECT_TRUE(s.find(3));
  EXPECT_EQ(s.num_streams, 2u);
  EXPECT_EQ(s.num_open_streams, 2u);
  // A GOAWAY from the peer closes the connection to new work but is not a failure, so streams 1
  // and 3 can still finish.
  EXPECT_TRUE(s.is_closed());
  EXPECT_FALSE(s.is_failed());
  GoAwayResult raise;
  auto e = s.recv_go_away(5, 0, H(101), raise);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "GOAWAY may not raise last_stream_id");
  // The refused frame changed nothing: the debug data of the first GOAWAY is still the one stored.
  EXPECT_EQ(s.peer_goaway->debug_data, H(100));
  GoAwayResult lower;
  ASSERT_FALSE(s.recv_go_away(1, 0, H(102), lower));
  // Lowering the last id from 3 to 1 is allowed and stops stream 3 as well.
  EXPECT_EQ(lower.stopped.size(), 1u);
  EXPECT_EQ(s.peer_goaway->debug_data, H(102));
  // Refused and replaced debug data, and the aborted streams' handles, left the state.
  std::sort(s.dropped.begin(), s.dropped.end());
  // H(1) and H(102) are missing because the state still holds them, one for the open stream and
  // one as the current debug data.
  EXPECT_EQ(s.dropped, (Vec<Handle>{H(3), H(5), H(7), H(100), H(101)}));
}

// The last id in a GOAWAY speaks about streams opened by its receiver. Stream 1 was opened by the
// client, so even a last id of 0 does not touch it.
TEST(H2ConnGoAway, ServerKeepsItsStreams) {
  ConnectionState s(config(true));
  open_stream(s, 1, H(1));
  GoAwayResult out;
  ASSERT_FALSE(s.recv_go_away(0, 0, nullptr, out));
  EXPECT_EQ(out.flags, 0);
  EXPECT_TRUE(out.stopped.empty());
  EXPECT_TRUE(s.find(1));
}

// A reply goes out only after a final GOAWAY. The graceful id is just an advance notice with the
// real last id still to come, so those two rows expect silence. The reply names the last stream
// processed from the peer: 9 on the server, and 0 on the client, which processes none.
TEST(H2ConnGoAway, ReplyOnceTheLastStreamIsReleased) {
  struct Row {
    bool server;
    uint32_t peer_last;
    bool replies;
    uint32_t reply_last;
  } rows[] = {{false, 7, true, 0}, {true, 7, true, 9}, {false, kGracefulGoAwayId, false, 0},
              {true, kGracefulGoAwayId, false, 0}};
  for (const Row& r : rows) {
    ConnectionState s(config(r.server));
    s.last_processed_id = 9;
    open_stream(s, 1, H(1));
    GoAwayResult out;
    ASSERT_FALSE(s.recv_go_away(r.peer_last, 0, nullptr, out));
    EXPECT_EQ(s.maybe_goaway_reply(), 0) << "a stream is left";
    s.find(1)->state = StreamState::closed_end_stream();
    // Releasing the last stream sends the reply itself and reports it in its flags. That is why
    // the direct call to maybe_goaway_reply afterwards finds nothing to do.
    const uint8_t flags = s.release_stream(1);
    EXPECT_EQ(flags, r.replies ? (flag::kWake | flag::kConnDone) : 0);
    EXPECT_EQ(s.goaway_replied, r.replies);
    EXPECT_EQ(s.maybe_goaway_reply(), 0);
    auto fs = drain(s);
    ASSERT_EQ(fs.size(), r.replies ? 1u : 0u);
    if (r.replies) {
      EXPECT_EQ(fs[0].type, kGoAway);
      EXPECT_EQ(be32(fs[0].payload, 0), r.reply_last);
      EXPECT_EQ(be32(fs[0].payload, 4), 0u);
      EXPECT_EQ(s.stored_error.message, "connection closed: GOAWAY exchanged");
    }
  }
}

// With no streams left and a GOAWAY received, a reply would normally be due, but a failed
// connection queues none.
TEST(H2ConnGoAway, NoReplyAfterAFailure) {
  ConnectionState s(config(false));
  Vec<StoppedStream> out;
  s.fail(nullptr, "boom", out);
  GoAwayResult g;
  ASSERT_FALSE(s.recv_go_away(0, 0, nullptr, g));
  EXPECT_EQ(s.maybe_goaway_reply(), 0);
  EXPECT_FALSE(s.has_pending());
}

TEST(H2ConnGoAway, SendGoAwayCarriesTheRoleLastId) {
  for (bool server : {false, true}) {
    ConnectionState s(config(server));
    s.last_processed_id = 11;
    EXPECT_EQ(s.send_goaway(reason::kProtocolError), flag::kWake);
    auto fs = drain(s);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(be32(fs[0].payload, 0), server ? 11u : 0u);
    EXPECT_EQ(be32(fs[0].payload, 4), reason::kProtocolError);
    // Sending a GOAWAY does not by itself mark the connection as closed.
    EXPECT_FALSE(s.is_closed());
  }
}

// ---- graceful shutdown -------------------------------------------------------------------------

TEST(H2ConnShutdown, TwoPhasesOnTheServer) {
  // Phase one announces the highest possible id together with a PING. The answer to that PING
  // shows that the peer has seen the notice, and only then does phase two name the real last
  // stream. Requests already on their way during that round trip are thus still served.
  ConnectionState s(config(true));
  open_stream(s, 5, H(5));
  s.last_processed_id = 5;
  EXPECT_EQ(s.begin_graceful_shutdown(), flag::kWake);
  // A repeated call queues nothing, so the drain below finds only one GOAWAY and one PING.
  EXPECT_EQ(s.begin_graceful_shutdown(), 0);
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].type, kGoAway);
  EXPECT_EQ(be32(fs[0].payload, 0), kGracefulGoAwayId);
  EXPECT_EQ(fs[1].type, kPing);
  EXPECT_EQ(fs[1].flags, 0);
  // An unrelated acknowledgement changes nothing.
  uint8_t flags;
  ASSERT_FALSE(s.recv_ping(true, ping_bytes("xxxxxxxx"), flags));
  EXPECT_EQ(flags, 0);
  // The marker is taken from the bytes actually sent, so the test does not depend on how the
  // payload is defined.
  const auto marker = ping_bytes(fs[1].payload.c_str());
  ASSERT_FALSE(s.recv_ping(true, marker, flags));
  EXPECT_EQ(flags, flag::kWake);
  EXPECT_TRUE(s.shutdown_final);
  // From here on streams above 5, the last one processed, are not taken up;
  // GracefulPhaseTwoIgnoresNewIds shows what happens to them.
  EXPECT_EQ(s.max_stream_id, 5u);
  fs = drain(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(be32(fs[0].payload, 0), 5u);
  ASSERT_FALSE(s.recv_ping(true, marker, flags));
  EXPECT_EQ(flags, 0) << "phase 2 runs once";
  s.find(5)->state = StreamState::closed_end_stream();
  // Accepting stops with the last stream, since stream 5 was still open when phase two began.
  EXPECT_EQ(s.release_stream(5), flag::kStopAccepting);
}

// With no stream to wait for, the acknowledgement itself reports what the release of the last
// stream reports in the test above.
TEST(H2ConnShutdown, MarkerAckWithNoStreamStopsAcceptingAtOnce) {
  ConnectionState s(config(true));
  s.begin_graceful_shutdown();
  uint8_t flags;
  ASSERT_FALSE(s.recv_ping(true, kShutdownPingPayload, flags));
  EXPECT_EQ(flags, flag::kWake | flag::kStopAccepting);
}

// The right payload is not enough: phase two also needs the server role and a shutdown that has
// been started. Otherwise a peer could push the connection into its final phase with an
// acknowledgement nobody asked for.
TEST(H2ConnShutdown, ClientAndUnstartedServerIgnoreTheMarker) {
  ConnectionState client(config(false));
  client.begin_graceful_shutdown();
  ConnectionState server(config(true));
  for (ConnectionState* s : {&client, &server}) {
    uint8_t flags;
    ASSERT_FALSE(s->recv_ping(true, kShutdownPingPayload, flags));
    EXPECT_EQ(flags, 0);
    EXPECT_FALSE(s->shutdown_final);
  }
}

// ---- failure -----------------------------------------------------------------------------------

TEST(H2ConnFail, FirstErrorWinsAndEveryStreamIsAborted) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));
  // The unreleased bytes would keep this record alive through a normal release. A failure removes
  // it all the same, since no window will be announced any more.
  open_stream(s, 3, H(3)).recv_unreleased = 100;
  open_stream(s, 5, H(5), StreamState::closed_end_stream());
  open_stream(s, 7, H(7));
  s.find(7)->state = StreamState::closed_end_stream();
  // Stream 7 is released before the failure, while stream 5 is closed but still in the table.
  // Neither is reported, so only streams 1 and 3 remain in the result.
  ASSERT_FALSE(s.release_stream(7) & flag::kWake);
  Vec<StoppedStream> out;
  s.fail(nullptr, "first", out);
  ASSERT_EQ(out.size(), 2u) << "closed streams have nothing to report";
  // There is no reason code because the connection failed with a plain message and not through a
  // code from the peer.
  for (const StoppedStream& st : out) EXPECT_EQ(st.stop, (Stop{std::nullopt, true}));
  EXPECT_TRUE(s.streams.empty());
  EXPECT_EQ(s.num_streams, 0u);
  EXPECT_EQ(s.stored_error.message, "first");
  Vec<StoppedStream> again;
  s.fail(H(50), "second", again);
  EXPECT_TRUE(again.empty());
  // The later error object does not replace the first message. It goes to `dropped` instead, so
  // its handle is not lost.
  EXPECT_EQ(s.stored_error.kind, StoredError::Kind::Message);
  EXPECT_EQ(s.dropped.back(), H(50));
}

// ---- the ways a stream leaves ------------------------------------------------------------------

TEST(H2ConnRelease, OnlyClosedStreamsOnce) {
  ConnectionState s(config(false));
  StreamRecord& r = open_stream(s, 1, H(1));
  r.slot_claimed = true;
  s.num_open_streams = 1;
  // Releasing a stream that is still open or is unknown does nothing and reports nothing, so a
  // caller may try without checking first.
  EXPECT_EQ(s.release_stream(1), 0);
  EXPECT_EQ(s.release_stream(99), 0);
  r.state = StreamState::closed_end_stream();
  r.recv_unreleased = 10;
  // The stream leaves the counts and gives back its slot at once. The record stays because 10
  // received bytes have not been given back yet.
  EXPECT_EQ(s.release_stream(1), flag::kSlotFreed);
  EXPECT_EQ(s.num_streams, 0u);
  EXPECT_EQ(s.num_open_streams, 0u);
  ASSERT_TRUE(s.find(1)) << "unreleased bytes keep the record";
  // A second release must not lower the counters again.
  EXPECT_EQ(s.release_stream(1), 0);
  // The record goes only when the stream is released and no bytes are outstanding. With 10 bytes
  // left this call does nothing; after the count is set to 0 the same call removes it and drops
  // the handle.
  s.drop_finished_record(1);
  ASSERT_TRUE(s.find(1));
  s.find(1)->recv_unreleased = 0;
  s.drop_finished_record(1);
  EXPECT_FALSE(s.find(1));
  EXPECT_EQ(s.dropped, (Vec<Handle>{H(1)}));
}

// A client compares with the next id to hand out, so 5 itself is still idle. A server compares
// with the highest id seen, so 3 itself is not. Ids of the wrong parity and id 0 count as idle at
// any value, because the peer's side never opened them.
TEST(H2ConnRelease, CheckNotIdleByRole) {
  ConnectionState client(config(false));
  client.next_stream_id = 5;
  ConnectionState server(config(true));
  server.highest_peer_stream_id = 3;
  struct Row {
    ConnectionState* s;
    uint32_t sid;
    bool ok;
  } rows[] = {{&client, 1, true},  {&client, 3, true},  {&client, 5, false}, {&client, 2, false},
              {&client, 0, false}, {&server, 3, true},  {&server, 5, false}, {&server, 4, false}};
  for (const Row& r : rows) {
    auto e = r.s->check_not_idle(r.sid);
    EXPECT_EQ(!e, r.ok) << r.sid;
    if (e) {
      EXPECT_EQ(std::string_view(e->message), "frame on idle stream " + std::to_string(r.sid));
    }
  }
}

// ---- send queues -------------------------------------------------------------------------------

TEST(H2ConnQueues, RotationSkipsStaleIdsAndPassesTheTurn) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));
  open_stream(s, 3, H(3));
  open_stream(s, 5, H(5), StreamState::half_closed_local(Peer::Streaming));
  // Pushing does not look at the state of the stream. Stale entries are thrown out later, when
  // they reach the front, which is why the size goes from 3 to 2 in the call to rotation_front.
  s.rotation_push(5);  // not send-streaming: stale
  s.rotation_push(1);
  s.rotation_push(3);
  s.rotation_push(1);  // at most once
  EXPECT_EQ(s.send_rotation.size(), 3u);
  EXPECT_EQ(s.rotation_front(), 1u);
  EXPECT_EQ(s.send_rotation.size(), 2u);
  s.find(1)->frames_in_batch = 4;
  // Yielding moves stream 1 to the back and clears its frame count for the next turn. kCapacity
  // tells the caller that somebody else is now in front and has to be woken.
  EXPECT_EQ(s.rotation_yield(1), flag::kCapacity);
  EXPECT_EQ(s.find(1)->frames_in_batch, 0u);
  EXPECT_EQ(s.rotation_front(), 3u);
  EXPECT_EQ(s.rotation_remove(1), 0) << "not at the front";
  EXPECT_EQ(s.rotation_remove(3), 0) << "alone, no capacity waiter";
  EXPECT_FALSE(s.rotation_front());
  // The rotation is empty by now, so there is no turn to pass on.
  EXPECT_EQ(s.rotation_yield(3), 0);
}

TEST(H2ConnQueues, RemovalAtTheFrontHandsTheTurnOn) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));
  open_stream(s, 3, H(3));
  open_stream(s, 5, H(5));
  s.rotation_push(1);
  s.rotation_push(3);
  // Stream 1 held the turn, so taking it out must wake stream 3, which would otherwise wait for a
  // signal that never comes.
  EXPECT_EQ(s.rotation_remove(1), flag::kCapacity);
  s.capacity_wait_push(5);
  EXPECT_EQ(s.rotation_remove(3), flag::kCapacity) << "a capacity waiter and a positive window";
  // With no connection window, waking the waiting stream 5 would be pointless, so the same removal
  // now reports nothing.
  s.conn_send_flow = FlowControl(0, 0);
  s.rotation_push(3);
  EXPECT_EQ(s.rotation_remove(3), 0);
  EXPECT_EQ(s.rotation_yield(3), 0);
}

TEST(H2ConnQueues, CapacityWaitersAreAdmittedOneAtATime) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));
  open_stream(s, 3, H(3));
  open_stream(s, 5, H(5));
  s.capacity_wait_push(1);
  s.capacity_wait_push(3);
  s.capacity_wait_push(5);
  // A stream waits at most once, so the second push of 3 changes nothing.
  s.capacity_wait_push(3);
  EXPECT_EQ(s.capacity_waiters.size(), 3u);
  EXPECT_EQ(s.capacity_wait_remove(3), 0) << "not at the front";
  s.find(1)->released = true;  // stale
  s.conn_send_flow = FlowControl(0, 0);
  // Streams 1 and 5 are queued at this point. Without a window the call leaves the queue as it is
  // and does not even remove the stale 1.
  s.admit_capacity_waiter();
  EXPECT_EQ(s.capacity_waiters.size(), 2u) << "no window: nobody admitted";
  s.conn_send_flow = FlowControl(10, 10);
  // The stale stream 1 is skipped and stream 5 moves from the waiting queue into the rotation,
  // which leaves nobody waiting.
  s.admit_capacity_waiter();
  EXPECT_EQ(s.rotation_front(), 5u);
  EXPECT_FALSE(s.find(5)->capacity_waiting);
  EXPECT_TRUE(s.capacity_waiters.empty());
  s.capacity_wait_push(3);
  EXPECT_EQ(s.capacity_wait_remove(3), flag::kCapacity) << "a sender is in the rotation";
}

// An id left behind in a queue would point at a stream that is gone. Stream 1 was also at the
// front of the rotation, so its release has to pass the turn to stream 3.
TEST(H2ConnQueues, ReleaseLeavesBothQueues) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));
  open_stream(s, 3, H(3));
  s.rotation_push(1);
  s.rotation_push(3);
  s.capacity_wait_push(1);
  s.find(1)->state = StreamState::closed_end_stream();
  EXPECT_EQ(s.release_stream(1), flag::kCapacity);
  EXPECT_EQ(s.send_rotation, (IdQueue{3}));
  EXPECT_TRUE(s.capacity_waiters.empty());
}

// ---- pending-send buffer -----------------------------------------------------------------------

TEST(H2ConnPending, TakeMovesTheBufferAndTheSpareIsReused) {
  ConnectionState s(config(true));
  TakenBatch empty = s.take_pending();
  EXPECT_TRUE(empty.buffer.empty());
  EXPECT_FALSE(empty.stopping);
  s.send_goaway(0);
  ASSERT_TRUE(s.has_pending());
  TakenBatch a = s.take_pending();
  EXPECT_FALSE(s.has_pending());
  // A 9-byte header, then 4 bytes of last id and 4 of reason code; no debug data is sent.
  EXPECT_EQ(a.buffer.size(), 17u);
  const unsigned char* block_a = a.buffer.data();
  // An empty result means that the state kept the buffer as its spare, so the caller has nothing
  // to free.
  EXPECT_FALSE(s.give_back_batch(static_cast<BytesMut&&>(a.buffer)));
  s.send_goaway(0);
  TakenBatch b = s.take_pending();
  EXPECT_NE(b.buffer.data(), block_a) << "the first buffer was pending when a was given back";
  // Taking b put the spare in its place as the new pending buffer, so the next frames are written
  // into the memory of a.
  EXPECT_EQ(s.pending.data(), block_a);
  // Steady state: the two buffers alternate, and a second spare is handed back to be freed.
  const unsigned char* block_b = b.buffer.data();
  for (int i = 0; i < 10; ++i) {
    s.send_goaway(0);
    EXPECT_FALSE(s.give_back_batch(static_cast<BytesMut&&>(b.buffer)));
    b = s.take_pending();
    EXPECT_EQ(b.buffer.size(), 17u);
    // No third block shows up in ten rounds, so steady sending allocates no further buffers.
    EXPECT_TRUE(b.buffer.data() == block_a || b.buffer.data() == block_b);
  }
  // The last take used up the spare, so there is room for this one. That fills the single place,
  // and the next buffer comes back with its content unchanged.
  EXPECT_FALSE(s.give_back_batch(static_cast<BytesMut&&>(b.buffer)));
  BytesMut extra;
  extra.append("xyz");
  auto freed = s.give_back_batch(static_cast<BytesMut&&>(extra));
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->view(), "xyz");
  s.stopping = true;
  // The flag travels with the batch, even an empty one, so whoever takes it learns about the stop
  // without a second call.
  EXPECT_TRUE(s.take_pending().stopping);
}

TEST(H2ConnPending, CreditsOfSeveralBatchesSettleTogether) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1)).send_buffered = 100;
  open_stream(s, 3, H(3)).send_buffered = 10;
  s.find(1)->frames_in_batch = 4;
  // Each credit is a stream id and the number of bytes the batch carries for it. Taking the batch
  // moves the credits to the written list, and the second take adds to that list, because the
  // first has not been settled yet.
  s.credit_batch = {{1, 30}, {3, 20}};
  s.take_pending();
  s.credit_batch = {{1, 30}, {9, 5}};
  s.take_pending();
  Vec<Handle> woken;
  s.credit_written(woken);
  // Each stream is named once, although stream 1 has credits in both batches. Stream 9 has no
  // record and is passed over.
  EXPECT_EQ(woken, (Vec<Handle>{H(1), H(3)}));
  // 100 - 30 - 30 = 40. Stream 3 had only 10 buffered against a credit of 20 and stops at zero,
  // where an unsigned count would otherwise wrap.
  EXPECT_EQ(s.find(1)->send_buffered, 40u);
  EXPECT_EQ(s.find(3)->send_buffered, 0u) << "never below zero";
  EXPECT_EQ(s.find(1)->frames_in_batch, 0u);
  Vec<Handle> none;
  s.credit_written(none);
  EXPECT_TRUE(none.empty());
  // The credit lists keep their capacity for the next batches.
  const std::size_t cap = s.written_credits.capacity();
  s.credit_batch = {{1, 1}};
  s.take_pending();
  EXPECT_EQ(s.written_credits.capacity(), cap);
}

}  // namespace
}  // namespace corvale::h2

namespace corvale::h2 {
namespace {

// The store takes a plain function as its clock, so the time lives in a global. Both tests share
// it, and each must set it before recording anything.
uint64_t fake_now = 0;
uint64_t fake_clock() noexcept { return fake_now; }

TEST(H2ConnResetStore, EntriesExpireAfterMoreThanOneSecond) {
  ResetStore rs(fake_clock);
  fake_now = 5'000'000'000;
  rs.remember(1);
  fake_now += ResetStore::kExpiryNs;
  EXPECT_TRUE(rs.is_recently_reset(1)) << "exactly one second is not more";
  // The entry was made at 5000000000, so an unsigned age would wrap to a huge number and look
  // expired. The store has to treat the entry as recent instead.
  fake_now = 1;  // a clock reading earlier than the entry
  EXPECT_TRUE(rs.is_recently_reset(1));
  fake_now = 5'000'000'000 + ResetStore::kExpiryNs + 1;
  // contains only looks the id up. It is is_recently_reset that checks the age and removes what
  // has expired.
  EXPECT_TRUE(rs.contains(1));
  EXPECT_FALSE(rs.is_recently_reset(1));
  EXPECT_FALSE(rs.contains(1)) << "removed when found expired";
}

TEST(H2ConnResetStore, FullStoreRecordsNothingUntilPruned) {
  ResetStore rs(fake_clock);
  fake_now = 10'000'000'000;
  // Only odd ids are used, so counting to twice the capacity yields exactly as many entries as
  // fit.
  for (uint32_t sid = 1; sid <= 2 * ResetStore::kCapacity; sid += 2) rs.remember(sid);
  EXPECT_EQ(rs.size(), ResetStore::kCapacity);
  // A full store keeps its old entries and turns the new one away.
  rs.remember(1001);
  EXPECT_FALSE(rs.contains(1001));
  fake_now += 2 * ResetStore::kExpiryNs;
  // By now every entry has expired. Remembering an id clears them out first, so the new one fits
  // and is the only one left.
  rs.remember(1001);
  EXPECT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs.is_recently_reset(1001));
}

}  // namespace
}  // namespace corvale::h2

// ---- receiving streams -------------------------------------------------------------------------

namespace corvale::h2 {
namespace {

HeadersInfo hdr(uint32_t sid, bool eos = false, std::optional<uint64_t> cl = std::nullopt,
                std::optional<uint16_t> status = std::nullopt) {
  HeadersInfo f;
  f.stream_id = sid;
  f.end_stream = eos;
  f.content_length = cl;
  f.status = status;
  // The first test guards the second: requests and trailers have no status, and reading an absent
  // one would be undefined.
  f.informational = status && *status < 200;
  return f;
}

DataInfo dat(uint32_t sid, uint32_t len, bool eos = false, uint32_t padding = 0) {
  DataInfo f;
  f.stream_id = sid;
  f.end_stream = eos;
  f.len = len;
  f.padding = padding;
  // Padding counts against the flow-control windows but not against the declared content length,
  // so the two lengths are kept apart.
  f.flow_controlled_len = len + padding;
  return f;
}

ConnError::Kind kind_of(const Status& s) { return s->kind; }

TEST(H2ConnRecvHeaders, ServerOpensRequestStreams) {
  ConnConfig c = config(true);
  c.max_concurrent_streams = 1;
  ConnectionState s(c);
  HeadersVerdict v;
  // A server passes a spare handle with every HEADERS frame, since it cannot know beforehand
  // whether a stream will be opened. The state adopts it for a new stream and otherwise puts it
  // into `dropped`.
  ASSERT_FALSE(s.recv_headers(hdr(1), H(1), v));
  EXPECT_EQ(v.kind, HeadersKind::Opened);
  EXPECT_EQ(v.handle, H(1));
  EXPECT_EQ(s.num_streams, 1u);
  EXPECT_EQ(s.last_processed_id, 1u);
  EXPECT_TRUE(s.pending_accept.count(1));
  // The same id again without END_STREAM: trailers must end the stream.
  auto e = s.recv_headers(hdr(1), H(2), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::Stream);
  EXPECT_EQ(e->reason, reason::kProtocolError);
  // Even ids belong to the server side, so a client may not open one.
  e = s.recv_headers(hdr(2), H(3), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "invalid new stream id 2");
  e = s.recv_headers(hdr(3), H(4), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, reason::kRefusedStream);
  // Stream 3 was refused because stream 1 already fills the limit of 1, yet its id is used up.
  // Sending it again is therefore an error about the id, not a second refusal.
  EXPECT_EQ(s.highest_peer_stream_id, 3u);
  e = s.recv_headers(hdr(3), H(5), v);
  EXPECT_EQ(e->message, "invalid new stream id 3") << "a refused id counts as seen";
  ConnectionState t(config(true));
  e = t.recv_headers(hdr(1), nullptr, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "recv_headers: the server role needs a spare stream handle");
  // Every refused spare left the state.
  EXPECT_EQ(s.dropped, (Vec<Handle>{H(2), H(3), H(4), H(5)}));
}

// An interim response must be followed by a final one, so 103 is passed over and 100 with
// END_STREAM is an error. Ending a 200 with 10 declared bytes missing is an error too, but a 304
// may declare the length of a body it does not send.
TEST(H2ConnRecvHeaders, ClientHeadsAndContentLength) {
  struct Row {
    HeadersInfo f;
    bool error;
    HeadersKind kind;
  } rows[] = {
      {hdr(1, false, {}, 103), false, HeadersKind::Ignored},
      {hdr(1, true, {}, 100), true, HeadersKind::Ignored},
      {hdr(1, false, {}, 200), false, HeadersKind::Head},
      {hdr(1, true, 10, 200), true, HeadersKind::Ignored},
      {hdr(1, true, 10, 304), false, HeadersKind::Head},
      {hdr(1, true, 0, 200), false, HeadersKind::Head},
  };
  for (const Row& r : rows) {
    ConnectionState s(config(false));
    open_stream(s, 1, H(1), StreamState::half_closed_local(Peer::AwaitingHeaders));
    HeadersVerdict v;
    auto e = s.recv_headers(r.f, nullptr, v);
    EXPECT_EQ(bool(e), r.error) << *r.f.status;
    if (!e) {
      EXPECT_EQ(v.kind, r.kind);
      EXPECT_EQ(v.handle, r.kind == HeadersKind::Ignored ? nullptr : H(1));
      EXPECT_EQ(v.eof, r.f.end_stream && !r.error);
    }
  }
}

TEST(H2ConnRecvHeaders, ClientIdleAndClosedIds) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1), StreamState::closed_end_stream());
  HeadersVerdict v;
  auto e = s.recv_headers(hdr(1, false, {}, 200), nullptr, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, reason::kStreamClosed);
  EXPECT_FALSE(s.find(1)) << "released and reclaimed";
  e = s.recv_headers(hdr(5), nullptr, v);
  EXPECT_EQ(e->message, "frame on idle stream 5");
  // A peer may have sent frames before it saw our reset. For a recently reset id they are ignored,
  // where the same id was an error above.
  s.reset_store.remember(1);
  EXPECT_FALSE(s.recv_headers(hdr(1), nullptr, v));
  EXPECT_EQ(v.kind, HeadersKind::Ignored);
}

TEST(H2ConnRecvHeaders, TrailersNeedTheWholeDeclaredBody) {
  ConnectionState s(config(false));
  StreamRecord& r = open_stream(s, 1, H(1), StreamState::half_closed_local(Peer::Streaming));
  r.content_length = ContentLength::remaining_of(4);
  HeadersVerdict v;
  auto e = s.recv_headers(hdr(1, true), nullptr, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::Stream);
  // The state is set afresh so that the second attempt differs only in the declared bytes, which
  // are now all accounted for.
  s.find(1)->state = StreamState::half_closed_local(Peer::Streaming);
  s.find(1)->content_length = ContentLength::remaining_of(0);
  ASSERT_FALSE(s.recv_headers(hdr(1, true), nullptr, v));
  EXPECT_EQ(v.kind, HeadersKind::Trailers);
  EXPECT_TRUE(v.eof);
  // Both directions have ended and no bytes are outstanding, so the record goes at once.
  EXPECT_FALSE(s.find(1));
}

TEST(H2ConnRecvHeaders, GracefulPhaseTwoIgnoresNewIds) {
  ConnectionState s(config(true));
  s.max_stream_id = 5;
  HeadersVerdict v;
  ASSERT_FALSE(s.recv_headers(hdr(7), H(7), v));
  EXPECT_EQ(v.kind, HeadersKind::Ignored);
  EXPECT_FALSE(s.find(7));
  DataVerdict d;
  ASSERT_FALSE(s.recv_data(dat(7, 100), d));
  EXPECT_FALSE(d.deliver);
  // The ignored DATA still used up connection window at the sender, so it has to be counted and
  // given back. `window` is what the peer may still send by what it has been told, and `available`
  // also includes bytes given back but not yet announced. Without the refund each ignored frame
  // would shrink the connection for good.
  EXPECT_EQ(s.conn_recv_flow.window(), 65535 - 100);
  EXPECT_EQ(s.conn_recv_flow.available(), 65535);
}

// ---- receiving DATA ----------------------------------------------------------------------------

TEST(H2ConnRecvData, WindowsLengthsAndPadding) {
  ConnectionState s(config(false));
  StreamRecord& r = open_stream(s, 1, H(1), StreamState::half_closed_local(Peer::Streaming));
  r.content_length = ContentLength::remaining_of(200);
  DataVerdict v;
  ASSERT_FALSE(s.recv_data(dat(1, 90, false, 10), v));
  EXPECT_TRUE(v.deliver && v.budgeted);
  // The 10 padding bytes never reach a reader who could release them. The window fell by 100, and
  // 90 bytes are left for the reader to give back.
  EXPECT_EQ(s.find(1)->recv_unreleased, 90u) << "the padding is released at once";
  EXPECT_EQ(s.find(1)->recv_flow.window(), 65535 - 100);
  EXPECT_EQ(s.find(1)->recv_flow.available(), 65535 - 90);
  // Past the declared length: the connection share goes back.
  auto e = s.recv_data(dat(1, 111), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, reason::kProtocolError);
  EXPECT_EQ(s.conn_recv_flow.available(), 65535 - 90);
  // 200 - 90 = 110 bytes were still declared, so this frame ends the body exactly, where 111 was
  // one too many.
  ASSERT_FALSE(s.recv_data(dat(1, 110, true), v));
  EXPECT_TRUE(v.eof && v.deliver && !v.budgeted);
  EXPECT_TRUE(s.find(1)->released);
  EXPECT_EQ(s.num_streams, 0u);
}

TEST(H2ConnRecvData, ConnectionWindowFirst) {
  ConnectionState s(config(true));
  s.conn_recv_flow = FlowControl(50, 50);
  open_stream(s, 1, H(1));
  DataVerdict v;
  auto e = s.recv_data(dat(1, 51), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::FlowControl);
  // The connection window is checked first, so a frame that breaks it leaves the stream window
  // untouched.
  EXPECT_EQ(s.find(1)->recv_flow.window(), 65535);
  s.conn_recv_flow = FlowControl(65535, 65535);
  s.find(1)->recv_flow = FlowControl(10, 10);
  e = s.recv_data(dat(1, 11), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ConnError::Kind::Stream);
  EXPECT_EQ(e->reason, reason::kFlowControlError);
  // Only the stream is at fault here. The connection lives on, so the 11 bytes already taken from
  // its window are returned.
  EXPECT_EQ(s.conn_recv_flow.available(), 65535);
}

TEST(H2ConnRecvData, WrongStatesAndIds) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1), StreamState::half_closed_local(Peer::AwaitingHeaders));
  DataVerdict v;
  auto e = s.recv_data(dat(1, 1), v);
  EXPECT_EQ(e->message, "unexpected DATA on stream 1");
  e = s.recv_data(dat(9, 1), v);
  EXPECT_EQ(e->message, "frame on idle stream 9");
  open_stream(s, 3, H(3), StreamState::closed_end_stream());
  // This stream has ended but is known, so DATA on it gets STREAM_CLOSED, while stream 9 was never
  // opened and counts as idle.
  e = s.recv_data(dat(3, 10), v);
  EXPECT_EQ(e->reason, reason::kStreamClosed);
  EXPECT_EQ(s.conn_recv_flow.available(), 65535) << "given straight back";
}

TEST(H2ConnRecvData, EmptyFramesAndTheBudget) {
  ConnConfig c = config(true);
  c.data_frame_budget = 10;
  ConnectionState s(c);
  open_stream(s, 1, H(1));
  DataVerdict v;
  ASSERT_FALSE(s.recv_data(dat(1, 0), v));
  // An empty frame that does not end the stream gives a reader nothing, so it is only counted.
  EXPECT_FALSE(v.deliver);
  EXPECT_EQ(s.data_frame_budget.empty_frames(), 1u);
  ASSERT_FALSE(s.recv_data(dat(1, 250), v));
  // A small frame is charged what it lacks to 256 bytes: 256 - 250 = 6. That leaves 4 of the
  // budget of 10, and the next frame of the same size cannot be paid for.
  EXPECT_EQ(s.find(1)->data_budget_charged, 6u);
  auto e = s.recv_data(dat(1, 250), v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, reason::kEnhanceYourCalm);
  EXPECT_EQ(e->message, "too_many_data_frames");
  // An empty frame with END_STREAM is delivered despite the spent budget, because the reader needs
  // it to see the end.
  ASSERT_FALSE(s.recv_data(dat(1, 0, true), v));
  EXPECT_TRUE(v.deliver && v.eof);
}

TEST(H2ConnRecvWindowUpdate, ConnectionStreamsAndIds) {
  ConnectionState s(config(false));
  // The window is 2147483638, so an update of 10 is one too many. On a stream this resets only
  // that stream; on the connection it is a connection error.
  open_stream(s, 1, H(1)).send_flow = FlowControl(2147483647 - 9, 2147483647 - 9);
  open_stream(s, 3, H(3), StreamState::closed_end_stream());
  Vec<Handle> out;
  ASSERT_FALSE(s.recv_window_update(0, 100, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.conn_send_flow.window(), 65635);
  // A late update for a closed stream is legal, and the stream is still named in the result.
  ASSERT_FALSE(s.recv_window_update(3, 5, out));
  EXPECT_EQ(out, (Vec<Handle>{H(3)}));
  auto e = s.recv_window_update(1, 10, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, reason::kFlowControlError);
  EXPECT_EQ(e->stream_id, 1u);
  e = s.recv_window_update(0, 2147483647, out);
  EXPECT_EQ(e->kind, ConnError::Kind::FlowControl);
  s.reset_store.remember(5);
  out.clear();
  // The update for the recently reset stream 5 is dropped quietly, while stream 7 was never opened
  // and is an error.
  EXPECT_FALSE(s.recv_window_update(5, 1, out));
  EXPECT_EQ(s.recv_window_update(7, 1, out)->message, "frame on idle stream 7");
  // A capacity waiter is admitted and named.
  s.capacity_wait_push(1);
  s.find(1)->send_flow = FlowControl(100, 100);
  ASSERT_FALSE(s.recv_window_update(0, 1, out));
  EXPECT_EQ(out, (Vec<Handle>{H(1)}));
}

// ---- resets and capacity release ---------------------------------------------------------------

TEST(H2ConnResets, LocalResetOfAnOpenStream) {
  ConnectionState s(config(false));
  StreamRecord& r = open_stream(s, 1, H(1));
  r.slot_claimed = true;
  s.num_open_streams = 1;
  ResetVerdict v = s.reset_stream(1, reason::kCancel, Initiator::User);
  EXPECT_EQ(v.handle, H(1));
  EXPECT_EQ(v.stop, (Stop{reason::kCancel, false}));
  // Two separate events: the slot is free for another request, and an RST_STREAM waits to be
  // written.
  EXPECT_EQ(v.flags, flag::kSlotFreed | flag::kWake);
  EXPECT_TRUE(s.reset_store.contains(1));
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].type, kRst);
  EXPECT_EQ(be32(fs[0].payload, 0), reason::kCancel);
  // DATA the peer sent before it saw the reset is discarded, its bytes given back.
  DataVerdict d;
  ASSERT_FALSE(s.recv_data(dat(1, 10), d));
  EXPECT_FALSE(d.deliver);
}

TEST(H2ConnResets, ResetOfClosedStreams) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1), StreamState::closed_end_stream()).recv_unreleased = 5;
  ResetVerdict v = s.reset_stream(1, 8, Initiator::User);
  // The body had ended but 5 bytes were unread, so the reader is stopped with the code the caller
  // gave.
  EXPECT_EQ(v.stop, (Stop{8, false}));
  EXPECT_FALSE(s.has_pending()) << "no RST_STREAM for a closed stream";
  open_stream(s, 3, H(3), StreamState::closed_error(StreamError::reset(3, 2, Initiator::Remote)));
  v = s.reset_stream(3, 8, Initiator::User);
  // The peer had already reset this stream with code 2, and that reason is reported instead of the
  // caller's 8.
  EXPECT_EQ(v.stop, (Stop{2, false}));
  EXPECT_FALSE(s.reset_store.contains(3)) << "the peer reset it";
}

TEST(H2ConnResets, PeerResets) {
  ConnConfig c = config(true);
  // The bound is on streams that the peer resets before the application has accepted them.
  c.max_pending_accept_reset_streams = 2;
  ConnectionState s(c);
  HeadersVerdict hv;
  for (uint32_t sid : {1, 3, 5, 7}) ASSERT_FALSE(s.recv_headers(hdr(sid), H(sid), hv));
  // With the request body already complete there is no body reader left to notify, which is why
  // `notify_body` is false for stream 7 and true for stream 1.
  s.find(7)->state = StreamState::half_closed_remote(Peer::AwaitingHeaders);
  std::optional<PeerReset> p;
  ASSERT_FALSE(s.recv_reset(7, 8, p));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->notify_body);
  EXPECT_EQ(p->stop, (Stop{8, false}));
  ASSERT_FALSE(s.recv_reset(1, 8, p));
  EXPECT_TRUE(p->notify_body);
  // The resets of 7 and 1 bring the count to the limit of 2. Accepting 1 lowers it to one, so the
  // reset of 3 still fits and that of 5 goes over.
  s.accepted(1);
  ASSERT_FALSE(s.recv_reset(3, 8, p));
  auto e = s.recv_reset(5, 8, p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "too_many_resets");
  EXPECT_EQ(s.recv_reset(0, 8, p)->message, "RST_STREAM on stream 0");
  EXPECT_EQ(s.recv_reset(9, 8, p)->message, "frame on idle stream 9");
  ASSERT_FALSE(s.recv_reset(1, 8, p));
  EXPECT_FALSE(p) << "already gone";
}

TEST(H2ConnResets, ResetOnErrorCapAndIds) {
  ConnConfig c = config(true);
  c.max_local_error_reset_streams = 1;
  ConnectionState s(c);
  ResetVerdict v;
  // Stream ids run from 1 to 0x7fffffff. Zero and values with the top bit set are rejected before
  // anything is counted.
  for (uint32_t bad : {0u, 0x80000000u, 0xffffffffu}) {
    auto e = s.reset_on_error(bad, 1, v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ConnError::Kind::Value);
  }
  EXPECT_EQ(s.local_error_resets, 0u) << "nothing changed";
  // Stream 3 has no record, so there is no handle to report, but the RST_STREAM is queued and the
  // id remembered all the same.
  ASSERT_FALSE(s.reset_on_error(3, 1, v));
  EXPECT_EQ(v.handle, nullptr);
  EXPECT_EQ(v.flags, flag::kWake);
  EXPECT_TRUE(s.reset_store.contains(3));
  auto e = s.reset_on_error(5, 1, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "too many stream resets");
  // The reset that goes over the limit of 1 is counted too.
  EXPECT_EQ(s.local_error_resets, 2u);
}

TEST(H2ConnRelease, ReleaseIsClampedToWhatIsOutstanding) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1));
  DataVerdict d;
  ASSERT_FALSE(s.recv_data(dat(1, 40000), d));
  EXPECT_EQ(s.release_capacity(1, 1000), 0) << "below the threshold";
  // A release of more than is outstanding gives back only the rest.
  EXPECT_EQ(s.release_capacity(1, 1000000), flag::kWake);
  EXPECT_EQ(s.find(1)->recv_unreleased, 0u);
  EXPECT_EQ(s.find(1)->recv_flow, FlowControl(65535, 65535));
  EXPECT_EQ(s.conn_recv_flow, FlowControl(65535, 65535));
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].sid, 1u) << "the stream's update first";
  // The 1000 bytes released earlier were held back and are announced now together with the
  // remaining 39000.
  EXPECT_EQ(be32(fs[0].payload, 0), 40000u);
  EXPECT_EQ(fs[1].sid, 0u);
  // Nothing is outstanding any more, so this releases nothing. Otherwise the windows would grow
  // past their size of 65535.
  EXPECT_EQ(s.release_capacity(1, 5000), 0);
  EXPECT_EQ(s.conn_recv_flow, FlowControl(65535, 65535));
}

TEST(H2ConnRelease, AcloseBodyAndBudgetReturn) {
  ConnectionState s(config(false));
  open_stream(s, 1, H(1), StreamState::half_closed_local(Peer::Streaming));
  DataVerdict d;
  ASSERT_FALSE(s.recv_data(dat(1, 100), d));
  // 256 - 100 = 156, by the same rule as in the budget test above.
  EXPECT_EQ(s.find(1)->data_budget_charged, 156u);
  // Frames of 300 and of 0 bytes were charged nothing and so give nothing back. A frame of 200
  // returns 256 - 200 = 56, which takes 156 to 100.
  s.release_data_frame(1, 300);
  s.release_data_frame(1, 0);
  EXPECT_EQ(s.find(1)->data_budget_charged, 156u);
  s.release_data_frame(1, 200);
  EXPECT_EQ(s.find(1)->data_budget_charged, 100u);
  ASSERT_FALSE(s.recv_data(dat(1, 500, true), d));
  // Both directions are finished, so closing the body only gives back the 600 unread bytes and the
  // remaining budget. No reset is sent and no handle is reported, unlike stream 3 below, which is
  // still open.
  ResetVerdict v = s.aclose_body(1);
  EXPECT_EQ(v.handle, nullptr);
  EXPECT_FALSE(s.find(1)) << "everything given back";
  EXPECT_EQ(s.data_frame_budget.available(), s.data_frame_budget.cap());
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 0u) << "600 of 65535 is below the threshold";
  EXPECT_EQ(s.conn_recv_flow.available(), 65535);
  open_stream(s, 3, H(3));
  v = s.aclose_body(3);
  EXPECT_EQ(v.handle, H(3));
  EXPECT_EQ(v.stop, (Stop{reason::kCancel, false}));
  fs = drain(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].type, kRst);
}

TEST(H2ConnRelease, ReleasedStreamWaitsForItsBytes) {
  ConnectionState s(config(true));
  HeadersVerdict hv;
  ASSERT_FALSE(s.recv_headers(hdr(1), H(1), hv));
  DataVerdict d;
  ASSERT_FALSE(s.recv_data(dat(1, 10, true), d));
  s.find(1)->state = StreamState::closed_end_stream();
  s.release_stream(1);
  ASSERT_TRUE(s.find(1));
  EXPECT_EQ(s.num_streams, 0u);
  // These were the last outstanding bytes of a stream already released, so giving them back also
  // removes the record.
  s.release_capacity(1, 10);
  EXPECT_FALSE(s.find(1));
  (void)kind_of;
}

}  // namespace
}  // namespace corvale::h2

// ---- opening streams and sending ---------------------------------------------------------------

namespace corvale::h2 {
namespace {

RequestArgs get(bool end = false) {
  RequestArgs a;
  a.method = "GET";
  a.target = "http://example.com/";
  a.end_stream = end;
  return a;
}

// Opens a stream the way a caller must: claim a slot first, then open, which takes the slot over.
// On failure it returns 0, which is no legal stream id, after the expectations have recorded the
// problem.
uint32_t opened(ConnectionState& s, Handle h, bool end = false) {
  EXPECT_TRUE(s.try_claim_slot());
  std::optional<uint32_t> sid;
  EXPECT_FALSE(s.open_stream(get(end), http::HeaderFields(), h, sid));
  EXPECT_TRUE(sid);
  return sid.value_or(0);
}

TEST(H2ConnSend, StreamIdsAndTheirExhaustion) {
  ConnectionState s(config(false));
  EXPECT_EQ(opened(s, H(1)), 1u);
  EXPECT_EQ(opened(s, H(3)), 3u);
  // 2147483647 is the largest stream id and is odd, so it can be used once. After it the
  // connection can open no further streams.
  s.next_stream_id = 2147483647;
  EXPECT_EQ(opened(s, H(5)), 2147483647u);
  ASSERT_TRUE(s.try_claim_slot());
  std::optional<uint32_t> sid;
  auto e = s.open_stream(get(), http::HeaderFields(), H(7), sid);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, reason::kRefusedStream);
  EXPECT_EQ(s.num_open_streams, 3u) << "the slot went back";
  EXPECT_EQ(s.dropped.back(), H(7));
  GoAwayResult g;
  ASSERT_FALSE(s.recv_go_away(2147483647, 0, nullptr, g));
  ASSERT_TRUE(s.try_claim_slot());
  // After a GOAWAY the open reports neither an error nor an id, so callers must check the id as
  // well. The claimed slot is returned here too.
  EXPECT_FALSE(s.open_stream(get(), http::HeaderFields(), H(9), sid));
  EXPECT_FALSE(sid);
  EXPECT_EQ(s.num_open_streams, 3u);
}

TEST(H2ConnSend, FramesSizedByTheWindows) {
  ConnConfig c = config(false);
  // The send buffer is larger than the whole body, so only the windows and the frame size limit
  // what is sent.
  c.max_send_buf_size = 1 << 20;
  ConnectionState s(c);
  const uint32_t sid = opened(s, H(1));
  drain(s);
  const std::string body(100000, 'x');
  std::vector<uint64_t> sent;
  uint64_t off = 0;
  for (int i = 0; i < 5; ++i) {
    SendVerdict v;
    ASSERT_FALSE(s.send_data(sid, body, off, true, v));
    sent.push_back(v.sent);
    off += v.sent;
    EXPECT_FALSE(v.done);
  }
  // 3 * 16384 + 16383 = 65535, the whole initial window. The fifth call sends nothing and is no
  // error; the caller has to wait for a window update.
  EXPECT_EQ(sent, (std::vector<uint64_t>{16384, 16384, 16384, 16383, 0}));
  EXPECT_EQ(s.find(sid)->send_buffered, 65535u);
  EXPECT_FALSE(s.find(sid)->in_rotation) << "out of window: out of the rotation";
  EXPECT_EQ(s.credit_batch.size(), 1u) << "consecutive frames add to one credit";
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 4u);
  for (const WireFrame& f : fs) EXPECT_EQ(f.type, kData);
}

TEST(H2ConnSend, FairTurnsAndThePerTurnQuota) {
  ConnConfig c = config(false);
  c.max_send_buf_size = 1 << 20;
  ConnectionState s(c);
  const uint32_t a = opened(s, H(1)), b = opened(s, H(3));
  // Windows of 16 MiB keep flow control out of this test, so only turns and the quota decide who
  // sends.
  s.conn_send_flow = FlowControl(1 << 24, 1 << 24);
  s.find(a)->send_flow = FlowControl(1 << 24, 1 << 24);
  s.find(b)->send_flow = FlowControl(1 << 24, 1 << 24);
  const std::string body(200000, 'y');
  uint64_t off = 0;
  SendVerdict v;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(s.send_data(a, body, off, false, v));
    EXPECT_EQ(v.sent, 16384u);
    off += v.sent;
  }
  // Stream b sends nothing but takes its place in the rotation with this call, which is what lets
  // a hand over the turn below.
  ASSERT_FALSE(s.send_data(b, body, 0, false, v));
  EXPECT_EQ(v.sent, 0u) << "a's turn";
  EXPECT_EQ(v.flags, 0);
  // Four frames are the quota for one turn. The fifth attempt sends nothing, puts a behind b and
  // reports kCapacity so that b gets woken.
  ASSERT_FALSE(s.send_data(a, body, off, false, v));
  EXPECT_EQ(v.sent, 0u);
  EXPECT_EQ(v.flags, flag::kCapacity);
  EXPECT_EQ(s.next_capacity_wake(), H(3));
  ASSERT_FALSE(s.send_data(b, body, 0, false, v));
  EXPECT_EQ(v.sent, 16384u);
}

TEST(H2ConnSend, CompleteResponseEndsTheUnreadRequestBody) {
  ConnectionState s(config(true));
  HeadersVerdict hv;
  ASSERT_FALSE(s.recv_headers(hdr(1), H(1), hv));
  SendVerdict v;
  ASSERT_FALSE(s.send_response_head(1, 200, http::HeaderFields(), true, v));
  EXPECT_EQ(v.handle, H(1));
  // The response is complete while the client may still be sending its body. The reader is stopped
  // and the client is told with NO_ERROR that the rest is not needed. The reset must follow the
  // HEADERS, or the client could lose the response.
  EXPECT_EQ(v.reader_stop, (Stop{reason::kNoError, false}));
  auto fs = drain(s);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].type, kHeaders);
  EXPECT_EQ(fs[1].type, kRst);
  EXPECT_EQ(be32(fs[1].payload, 0), reason::kNoError);
  EXPECT_FALSE(s.find(1));
  auto e = s.send_response_head(3, 200, http::HeaderFields(), false, v);
  // The application may answer after the stream is gone. This is reported through `stopped` and
  // not as an error.
  EXPECT_FALSE(e);
  EXPECT_EQ(v.stopped, Stop{}) << "no such stream";
}

TEST(H2ConnSend, WritersAndSlots) {
  ConnectionState s(config(false));
  s.apply_stream_limit(1);
  EXPECT_TRUE(s.try_claim_slot());
  EXPECT_FALSE(s.try_claim_slot());
  s.release_slot_count();
  // One release too many stops at zero and does not wrap the count.
  s.release_slot_count();
  EXPECT_EQ(s.num_open_streams, 0u);
  EXPECT_TRUE(s.writer_start());
  // A writer is still active, so the writers' resources cannot go yet. From now on new writers are
  // turned away, and the end of the last one returns true to say that it is time.
  EXPECT_FALSE(s.release_writers());
  EXPECT_FALSE(s.writer_start());
  EXPECT_TRUE(s.writer_end());
}

}  // namespace
}  // namespace corvale::h2
