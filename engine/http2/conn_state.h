// The whole protocol state of one HTTP/2 connection, for either role, without its Python objects.
//
// Theory of operation. The binding layer keeps one ConnectionState behind its state lock and one
// frame decoder (Codec) behind a second lock. Every driver step is one call here, made with the
// state lock held: it checks, changes the state, encodes whatever frames it produces into
// `pending`, and answers with flag bits, handles to wake and, on failure, a ConnError that the
// binding raises after unlocking. The decisions live here; the binding owns the references.
//
// Handles. The driver's objects (stream handles, a stored exception, GOAWAY debug data) are
// opaque `Handle` pointers to this code: it stores them and hands them back, never looks at
// them and never counts references. Each stored handle is one strong reference owned by the
// binding. When a handle leaves the state (its record removed, a value replaced, an argument
// refused) it is appended to `dropped`; the binding moves that list out before it unlocks and
// releases the references afterwards, because releasing one may run code that calls back into
// the same connection. A handle returned in a result is still owned by the state (or is in
// `dropped`) when the call returns: the binding takes its own reference before unlocking.
//
// Streams. `streams` maps ids to StreamRecords; `num_streams` counts those not yet released. A
// record is created open, closes through its StreamState, is released once (out of the count,
// its concurrency slot freed, out of the send queues) and is removed when it is released and
// holds neither unread received bytes nor a DATA-budget charge; abort_stream removes one at
// any stage.
//
// Sending. Every frame is encoded straight into `pending`. The send pump moves the buffer out
// whole (take_pending) and gives it back when the batch dies (give_back_batch), so two buffers
// serve a steady connection. DATA bytes are credited per stream and settled by credit_written.
// Streams that want to send DATA take turns in `send_rotation`; those stopped by the
// connection window wait in `capacity_waiters`. Both queues may hold stale ids, which readers
// skip.
//
// Abuse bounds. Besides the limits of the stream and budget rules, acknowledgements of the
// peer's PING and SETTINGS frames are bounded: a peer that keeps sending them without reading
// our answers fails the connection (ENHANCE_YOUR_CALM) once kMaxUnflushedAcks answers wait in
// `pending`, so that buffer stays bounded. Received capacity the application gives back is
// clamped to what the stream still holds, so a release can never open a window past what the
// peer was allowed to send.
//
// Files: conn_state.cpp (records, the ways a stream leaves, send queues, connection control,
// the pending buffer), conn_recv.cpp (HEADERS, DATA and WINDOW_UPDATE received, resets,
// capacity release), conn_send.cpp (slots, heads, DATA under the windows, trailers, writers).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/alloc.h"
#include "engine/base/bytes.h"
#include "engine/http2/content_length.h"
#include "engine/http2/data_budget.h"
#include "engine/http2/error.h"
#include "engine/http2/flow_control.h"
#include "engine/http2/frame.h"
#include "engine/http2/frame_decoder.h"
#include "engine/http2/hpack_encoder.h"
#include "engine/http2/outbound_heads.h"
#include "engine/http2/stream_id.h"
#include "engine/http2/stream_state.h"

namespace corvale::h2 {

// An opaque strong reference owned by the binding layer (see the theory of operation).
using Handle = void*;

// The H2_FLAG_* bits of results. Several may be set at once.
namespace flag {
inline constexpr uint8_t kWake = 1;           // `pending` grew: wake the send pump
inline constexpr uint8_t kSlotFreed = 2;      // a slot freed or the stream limit changed
inline constexpr uint8_t kConnDone = 4;       // GOAWAY exchanged: wake the role waiters
inline constexpr uint8_t kStopAccepting = 8;  // server shutdown done and no stream left
inline constexpr uint8_t kCapacity = 16;      // another sender may proceed: next_capacity_wake
}  // namespace flag

// What a received header block is for the driver (H2_HEADERS_*).
enum class HeadersKind : uint8_t {
  Ignored = 0,   // nothing for the application
  Opened = 1,    // server: the peer opened a request stream
  Head = 2,      // the final head of an existing stream
  Trailers = 3,  // trailing headers, always with END_STREAM
};

// Largest last-stream id: the first GOAWAY of a graceful shutdown carries it.
inline constexpr uint32_t kGracefulGoAwayId = 2147483647;
// PING and SETTINGS acknowledgements that may wait in `pending` before the connection fails.
inline constexpr uint64_t kMaxUnflushedAcks = 1000;
// The 8 bytes of the PING a graceful shutdown sends and recognises in its acknowledgement.
inline constexpr std::array<unsigned char, 8> kShutdownPingPayload = {'c', 'v', 'g', 'o',
                                                                      'a', 'w', 'a', 'y'};

// A failure to report; the binding raises it after unlocking.
struct ConnError {
  enum class Kind : uint8_t {
    Protocol,     // H2ProtocolError(reason, message)
    FlowControl,  // H2FlowControlError(3)
    Stream,       // H2StreamError(stream_id, reason, "library")
    State,        // a refused stream transition: the conversion of `state_error`
    User,         // H2UserError(user_kind)
    Outbound,     // a head builder's or frame encoder's refusal
    Value,        // ValueError(message)
  };
  Kind kind = Kind::Protocol;
  uint32_t reason = 0;
  uint32_t stream_id = 0;
  String message;
  StreamError state_error;
  UserErrorKind user_kind = UserErrorKind::UnexpectedFrameType;
  OutboundError outbound = OutboundError::of(OutboundError::Kind::StreamIdTooLarge);

  static ConnError protocol(uint32_t reason, std::string_view message) noexcept;
  // `prefix` followed by the decimal stream id ("frame on idle stream 3").
  static ConnError protocol_sid(uint32_t reason, std::string_view prefix, uint32_t sid) noexcept;
  static ConnError flow_control() noexcept;
  static ConnError stream(uint32_t sid, uint32_t reason) noexcept;
  static ConnError state(const StreamError& e) noexcept;
  static ConnError user(UserErrorKind k) noexcept;
  static ConnError from_outbound(const OutboundError& e) noexcept;
  static ConnError value(std::string_view message) noexcept;
};
using Status = std::optional<ConnError>;

// Construction arguments, converted and range-checked by the binding except for the two
// checks of validate_config.
struct ConnConfig {
  bool is_server = false;
  uint32_t initial_window_size = 65535;
  uint32_t connection_window = 65535;
  uint32_t max_frame_size = kDefaultMaxFrameSize;
  uint32_t max_header_list_size = 16384;
  uint64_t max_send_buf_size = 65536;
  std::optional<uint32_t> max_concurrent_streams;
  uint64_t max_pending_accept_reset_streams = 20;
  std::optional<uint64_t> max_local_error_reset_streams = 1024;
  std::optional<uint64_t> data_frame_budget;
  bool auto_date_header = true;
  std::optional<bool> enable_push;
};

// In order: max_frame_size outside 16384..16777215, then a window size above 2^31 - 1. The
// ValueError text, or none.
std::optional<String> validate_config(const ConnConfig& c) noexcept;

struct StreamRecord {
  ContentLength content_length;
  StreamState state;
  Handle handle = nullptr;
  FlowControl send_flow;
  FlowControl recv_flow;
  uint64_t send_buffered = 0;        // queued and not yet credited back
  uint64_t data_budget_charged = 0;  // DATA budget held by chunks not yet released
  uint64_t frames_in_batch = 0;      // DATA frames queued in the current turn
  uint64_t credit_mark = 0;          // the credit_written call that last named this stream
  uint32_t recv_unreleased = 0;      // received, not yet released by the application
  bool recv_reclaimed = false;       // receive capacity taken back; later releases ignored
  bool slot_claimed = false;         // holds one num_open_streams slot
  bool released = false;             // release_stream ran
  bool capacity_waiting = false;     // in capacity_waiters
  bool in_rotation = false;          // in send_rotation
};

using StreamStore =
    std::unordered_map<uint32_t, StreamRecord, std::hash<uint32_t>, std::equal_to<uint32_t>,
                       Allocator<std::pair<const uint32_t, StreamRecord>>>;
using IdSet = std::unordered_set<uint32_t, std::hash<uint32_t>, std::equal_to<uint32_t>,
                                 Allocator<uint32_t>>;
using IdQueue = std::deque<uint32_t, Allocator<uint32_t>>;

struct Credit {
  uint32_t stream_id;
  uint64_t bytes;
};

// Recently locally reset stream ids with the monotonic time of their reset, so that frames the
// peer sent before it saw the RST_STREAM are ignored for a while. At most kCapacity entries;
// an entry expires once more than one second has passed (a clock that reads earlier than the
// stored time counts as not expired).
class ResetStore {
 public:
  static constexpr std::size_t kCapacity = 50;
  static constexpr uint64_t kExpiryNs = 1000000000;
  using Clock = uint64_t (*)() noexcept;  // monotonic nanoseconds

  // The steady clock.
  static uint64_t monotonic_ns() noexcept;

  explicit ResetStore(Clock clock = monotonic_ns) noexcept : clock_(clock) {}

  // An entry for `sid`, expired or not.
  bool contains(uint32_t sid) const noexcept;
  // An entry for `sid` that has not expired; an expired one found here is removed.
  bool is_recently_reset(uint32_t sid) noexcept;
  // Prunes the expired entries, then records `sid` now (replacing an earlier entry) unless
  // kCapacity entries remain.
  void remember(uint32_t sid) noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  void set_clock(Clock c) noexcept { clock_ = c; }

 private:
  struct Entry {
    uint32_t sid;
    uint64_t at;
  };
  bool expired(const Entry& e, uint64_t now) const noexcept {
    return now > e.at && now - e.at > kExpiryNs;
  }
  Vec<Entry> entries_;
  Clock clock_;
};

// The connection's failure: none, a stored exception object, or a message.
struct StoredError {
  enum class Kind : uint8_t { None, Object, Message };
  Kind kind = Kind::None;
  Handle object = nullptr;
  String message;
  bool is_set() const noexcept { return kind != Kind::None; }
};

struct PeerGoAway {
  uint32_t last_stream_id = 0;
  uint32_t error_code = 0;
  Handle debug_data = nullptr;  // the frame's own bytes object
};

// A stream ended by a GOAWAY or a connection failure, for the driver to notify.
struct StoppedStream {
  Handle handle;
  Stop stop;
};

// What abort_stream did.
struct AbortResult {
  Handle handle = nullptr;  // null: nothing to notify
  std::optional<Stop> stop;
  uint8_t flags = 0;
};

struct AbortCause {
  bool goaway = false;    // a peer GOAWAY that did not cover the stream; else a failure
  uint32_t code = 0;      // the GOAWAY's error code
};

struct SettingsResult {
  bool initial = false;
  Vec<Handle> wake;
  uint8_t flags = 0;
};

struct GoAwayResult {
  Vec<StoppedStream> stopped;
  uint8_t flags = 0;
};

// What recv_headers reads from a HEADERS event.
struct HeadersInfo {
  uint32_t stream_id = 0;
  bool end_stream = false;
  bool informational = false;  // a 1xx response head
  std::optional<uint64_t> content_length;
  bool content_length_invalid = false;
  std::optional<uint16_t> status;
};

struct HeadersVerdict {
  Handle handle = nullptr;  // null: ignored
  uint32_t stream_id = 0;
  HeadersKind kind = HeadersKind::Ignored;
  uint8_t flags = 0;
  bool eof = false;
};

// What recv_data reads from a DATA event.
struct DataInfo {
  uint32_t stream_id = 0;
  bool end_stream = false;
  uint64_t len = 0;                  // the payload without padding
  uint32_t flow_controlled_len = 0;  // the whole frame payload
  uint32_t padding = 0;              // flow_controlled_len - len
};

struct DataVerdict {
  Handle handle = nullptr;
  bool deliver = false;  // the payload goes to the application (the event's own bytes)
  bool budgeted = false;
  bool eof = false;
  uint8_t flags = 0;
};

// The result of a local reset or of the close of a body reader.
struct ResetVerdict {
  Handle handle = nullptr;
  std::optional<Stop> stop;
  uint8_t flags = 0;
};

// A peer's RST_STREAM that reached a stream.
struct PeerReset {
  Handle handle = nullptr;
  Stop stop;
  bool notify_body = false;
  uint8_t flags = 0;
};

// The outcome of queuing a head, DATA or trailers (H2SendVerdict), or a bare stop.
struct SendVerdict {
  bool bare_stop = false;  // send_data only: the stream takes nothing; `stopped` says why
  uint64_t sent = 0;
  std::optional<Stop> stopped;
  Handle handle = nullptr;  // server: the request whose unread body was reset
  std::optional<Stop> reader_stop;
  uint8_t flags = 0;
  bool done = false;
};

// What finish_server_stream did.
struct FinishResult {
  Handle handle = nullptr;
  std::optional<Stop> reader_stop;
  uint8_t flags = 0;
};

// The arguments of a request head.
struct RequestArgs {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  bool end_stream = false;
  bool is_head = false;
};

// A batch of bytes moved out of `pending`.
struct TakenBatch {
  BytesMut buffer;
  bool stopping = false;
};

class ConnectionState {
 public:
  explicit ConnectionState(const ConnConfig& c) noexcept;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // ---- role and configuration ----
  bool is_server;
  uint64_t max_send_buf_size;
  uint32_t connection_window;
  uint64_t max_concurrent_streams;
  uint64_t max_pending_accept_reset_streams;
  std::optional<uint64_t> max_local_error_reset_streams;
  bool auto_date_header;
  Settings local_settings;
  uint32_t initial_window_size;  // our SETTINGS_INITIAL_WINDOW_SIZE

  // ---- settings exchange ----
  uint8_t local_settings_state = 0;  // 0 not sent, 1 sent, 2 acknowledged
  bool peer_settings_received = false;
  uint32_t peer_header_table_size = 4096;
  uint32_t peer_initial_window_size = 65535;
  uint32_t peer_max_frame_size = kDefaultMaxFrameSize;
  std::optional<uint32_t> peer_max_concurrent_streams;
  uint32_t stream_recv_window;
  hpack::HpackEncoder hpack_encoder;
  uint64_t send_header_table_cap = 4096;

  // ---- streams ----
  StreamStore streams;
  uint64_t num_streams = 0;
  uint64_t num_open_streams = 0;
  std::optional<uint64_t> stream_limit;
  uint32_t next_stream_id = 1;
  uint32_t highest_peer_stream_id = 0;
  uint32_t last_processed_id = 0;
  uint32_t max_stream_id = kGracefulGoAwayId;
  IdSet pending_accept;
  IdSet pending_accept_resets;
  ResetStore reset_store;
  uint64_t local_error_resets = 0;

  // ---- flow control and budget ----
  FlowControl conn_send_flow{65535, 65535};
  FlowControl conn_recv_flow{65535, 65535};
  DataFrameBudget data_frame_budget;

  // ---- sending ----
  BytesMut pending;
  std::optional<BytesMut> spare;
  Vec<Credit> credit_batch;
  Vec<Credit> written_credits;
  IdQueue send_rotation;
  IdQueue capacity_waiters;
  uint64_t frame_quota = 4;
  uint64_t live_writers = 0;
  bool writers_released = false;
  bool stopping = false;
  uint64_t unflushed_acks = 0;  // PING/SETTINGS acks queued since the last take_pending
  uint64_t credit_calls = 0;    // numbers the credit_written calls (StreamRecord::credit_mark)

  // ---- connection lifecycle ----
  StoredError stored_error;
  std::optional<PeerGoAway> peer_goaway;  // peer_goaway_last_id is its last_stream_id
  bool graceful = false;
  bool shutdown_final = false;
  bool goaway_replied = false;

  // References that left the state during the current call (see the theory of operation).
  Vec<Handle> dropped;

  // ---- records ----
  StreamRecord init_stream_record(Handle handle) const noexcept;
  StreamRecord* find(uint32_t sid) noexcept;
  const StreamRecord* find(uint32_t sid) const noexcept;
  // Inserts a new record (the id must not be in `streams`) and counts it.
  StreamRecord& insert_stream(uint32_t sid, Handle handle) noexcept;
  // Takes the record out of `streams`, its handle into `dropped`.
  void remove_record(uint32_t sid) noexcept;

  // ---- the ways a stream leaves ----
  uint8_t release_stream(uint32_t sid) noexcept;
  AbortResult abort_stream(uint32_t sid, AbortCause cause) noexcept;
  void drop_finished_record(uint32_t sid) noexcept;
  uint8_t maybe_close_after_goaway() noexcept;
  Status check_not_idle(uint32_t sid) const noexcept;

  // ---- send queues ----
  std::optional<uint32_t> rotation_front() noexcept;
  void rotation_push(uint32_t sid) noexcept;
  uint8_t rotation_yield(uint32_t sid) noexcept;
  uint8_t rotation_remove(uint32_t sid) noexcept;
  void capacity_wait_push(uint32_t sid) noexcept;
  uint8_t capacity_wait_remove(uint32_t sid) noexcept;
  void admit_capacity_waiter() noexcept;

  // ---- connection control ----
  void begin() noexcept;
  // The acknowledgement of our SETTINGS. `with_decoder(f)` must call f(Codec&) with the decoder
  // locked (the state lock is held: state lock first, decoder lock second).
  template <class WithDecoder>
  Status recv_settings_ack(WithDecoder&& with_decoder) noexcept {
    if (local_settings_state != 1)
      return ConnError::protocol(reason::kProtocolError, "received unexpected settings ack");
    local_settings_state = 2;
    with_decoder([this](Codec& d) { apply_local_settings(d); });
    return apply_own_initial_window();
  }
  // A SETTINGS frame from the peer (not an acknowledgement).
  Status recv_settings(const Settings& s, SettingsResult& out) noexcept;
  Status recv_ping(bool ack, const std::array<unsigned char, 8>& data, uint8_t& flags) noexcept;
  // Takes over `debug_data` (it is kept, or dropped when the frame is refused).
  Status recv_go_away(uint32_t last_stream_id, uint32_t error_code, Handle debug_data,
                      GoAwayResult& out) noexcept;
  uint8_t send_goaway(uint32_t reason) noexcept;
  uint8_t begin_graceful_shutdown() noexcept;
  uint8_t maybe_goaway_reply() noexcept { return maybe_close_after_goaway(); }
  // Takes over `exc` (kept as the stored error, or dropped when one is stored already); with a
  // null `exc` the message is stored. Every stream is aborted; the stopped ones are appended.
  void fail(Handle exc, std::string_view message, Vec<StoppedStream>& out) noexcept;
  bool is_closed() const noexcept { return stored_error.is_set() || peer_goaway.has_value(); }
  bool is_failed() const noexcept { return stored_error.is_set(); }

  // ---- receiving streams ----
  // Takes over `spare` (it becomes the new stream's handle, or is dropped).
  Status recv_headers(const HeadersInfo& f, Handle spare, HeadersVerdict& v) noexcept;
  Status recv_data(const DataInfo& f, DataVerdict& v) noexcept;
  Status recv_window_update(uint32_t sid, uint32_t increment, Vec<Handle>& out) noexcept;
  void accepted(uint32_t sid) noexcept;

  // ---- resets and capacity release ----
  Status recv_reset(uint32_t sid, uint32_t code, std::optional<PeerReset>& out) noexcept;
  ResetVerdict reset_stream(uint32_t sid, uint32_t reason, Initiator initiator) noexcept;
  // Refuses stream id 0 and ids of 2^31 or more (ValueError) before anything changes.
  Status reset_on_error(uint32_t sid, uint32_t reason, ResetVerdict& v) noexcept;
  ResetVerdict aclose_body(uint32_t sid) noexcept;
  uint8_t release_capacity(uint32_t sid, uint32_t n) noexcept;
  void release_data_frame(uint32_t sid, uint64_t payload_len) noexcept;

  // Internal steps shared by the receive, reset and send paths.
  ResetVerdict send_reset(uint32_t sid, uint32_t reason, Initiator initiator) noexcept;
  void release_recv_capacity(uint32_t sid, uint32_t n) noexcept;
  void release_conn_recv_capacity(uint32_t n) noexcept;
  void reclaim_recv_capacity(uint32_t sid) noexcept;
  Status check_headers_content_length(uint32_t sid, const HeadersInfo& f) noexcept;

  // ---- opening streams and sending ----
  bool try_claim_slot() noexcept;
  bool can_open() const noexcept;
  void release_slot_count() noexcept;
  void apply_stream_limit(std::optional<uint64_t> limit) noexcept { stream_limit = limit; }
  // Takes over `handle`. `sid` stays empty when the connection failed or received a GOAWAY;
  // the caller's claimed slot is given back then and on every refusal.
  Status open_stream(const RequestArgs& req, http::HeaderFields&& fields, Handle handle,
                     std::optional<uint32_t>& sid) noexcept;
  Status send_response_head(uint32_t sid, uint32_t status, http::HeaderFields&& fields,
                            bool end_stream, SendVerdict& v) noexcept;
  // At most one DATA frame of data[offset:]; offset <= data.size() unless data is empty.
  Status send_data(uint32_t sid, std::string_view data, uint64_t offset, bool end_stream,
                   SendVerdict& v) noexcept;
  void send_trailers(uint32_t sid, http::HeaderFields&& fields, SendVerdict& v) noexcept;
  // The handle of the stream whose turn it is (after admitting a capacity waiter), or null.
  Handle next_capacity_wake() noexcept;
  FinishResult finish_server_stream(uint32_t sid) noexcept;
  bool writer_start() noexcept;
  bool writer_end() noexcept;
  bool release_writers() noexcept;
  // min(stream window, room in the stream's send buffer), 0 when negative.
  uint64_t stream_room(const StreamRecord& r) const noexcept;

  // ---- pending-send buffer ----
  TakenBatch take_pending() noexcept;
  // A dead batch's buffer: kept as the spare (emptied, capacity kept) unless one is held; the
  // buffer to free otherwise (free it after unlocking).
  std::optional<BytesMut> give_back_batch(BytesMut&& buffer) noexcept;
  // Settles every credit handed out; appends the handle of each stream named, once.
  void credit_written(Vec<Handle>& out) noexcept;
  bool has_pending() const noexcept { return !pending.empty(); }

  // ---- frames into `pending` ----
  void queue_settings(const Settings& s) noexcept;
  void queue_ping(const std::array<unsigned char, 8>& data, bool ack) noexcept;
  void queue_goaway(uint32_t last_stream_id, uint32_t error_code) noexcept;
  void queue_window_update(uint32_t sid, uint32_t increment) noexcept;
  void queue_rst_stream(uint32_t sid, uint32_t reason) noexcept;

 private:
  void apply_local_settings(Codec& decoder) const noexcept;
  Status apply_own_initial_window() noexcept;
  Status apply_peer_initial_window(uint32_t v, Vec<Handle>& wake) noexcept;
  // The last stream id of a GOAWAY this side sends.
  uint32_t own_goaway_last_id() const noexcept { return is_server ? last_processed_id : 0; }
  Status count_ack(std::string_view refusal) noexcept;
  // Takes n from the connection receive window and gives it straight back (a discarded or
  // refused frame still used the window).
  Status consume_and_give_back(uint32_t n) noexcept;
  Status open_peer_stream(const HeadersInfo& f, Handle& spare, HeadersVerdict& v,
                          std::size_t before) noexcept;
};

// A stream is send-streaming when its local half streams body data.
inline bool is_send_streaming(const StreamRecord& r) noexcept {
  return r.state.is_send_streaming();
}

}  // namespace corvale::h2
