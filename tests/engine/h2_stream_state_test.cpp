/*
 * Checks the state machine of one HTTP/2 stream by applying each transition to a shared list of
 * states and comparing the debug texts before and after. all_states() supplies the starting
 * states, and check_table() looks up the expected move by a state's text, so those texts must be
 * unique and serve as keys. The query and stop tests pair their expectations with the same list by
 * position, so adding or reordering a state means changing those tables too. The remaining tests
 * follow a single stream through its life and check the value type, initiator parsing and string
 * quoting.
 */
#include "engine/http2/stream_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvale::h2 {
namespace {

using Kind = StreamState::Kind;
// Shorthand for the two conditions of an open half. In open(x, y) the first argument is the local,
// sending half and the second the remote, receiving half.
constexpr Peer A = Peer::AwaitingHeaders;
constexpr Peer S = Peer::Streaming;

// Copies by pointer and size into a std::string, which can be compared with literals and looked up
// in the maps below.
std::string text(const StreamState& s) {
  String t = s.text();
  return std::string(t.data(), t.size());
}

// Ids, reasons and initiators differ between these errors so that each gives its own text and a
// mix-up between them shows in a comparison.
const StreamError kRemoteReset = StreamError::reset(3, reason::kCancel, Initiator::Remote);
const StreamError kUserReset = StreamError::reset(5, reason::kProtocolError, Initiator::User);
const StreamError kRemoteGoAway = StreamError::go_away(reason::kEnhanceYourCalm, Initiator::Remote);
const StreamError kLibraryGoAway = StreamError::library_go_away(reason::kInternalError);

// One state of every shape, with its text form: the rows of every transition table below.
struct Named {
  StreamState state;
  const char* text;
};
const std::vector<Named>& all_states() {
  // Built on the first call, which comes from a running test, so the error constants above are
  // already initialised. The order matters: two tests below index their rows by it.
  static const std::vector<Named> v = {
      {StreamState::idle(), "Idle"},
      {StreamState::reserved_local(), "ReservedLocal"},
      {StreamState::reserved_remote(), "ReservedRemote"},
      {StreamState::open(A, A), "Open { local: AwaitingHeaders, remote: AwaitingHeaders }"},
      {StreamState::open(A, S), "Open { local: AwaitingHeaders, remote: Streaming }"},
      {StreamState::open(S, A), "Open { local: Streaming, remote: AwaitingHeaders }"},
      {StreamState::open(S, S), "Open { local: Streaming, remote: Streaming }"},
      {StreamState::half_closed_local(A), "HalfClosedLocal(AwaitingHeaders)"},
      {StreamState::half_closed_local(S), "HalfClosedLocal(Streaming)"},
      {StreamState::half_closed_remote(A), "HalfClosedRemote(AwaitingHeaders)"},
      {StreamState::half_closed_remote(S), "HalfClosedRemote(Streaming)"},
      {StreamState::closed_end_stream(), "Closed(EndStream)"},
      {StreamState::closed_error(kRemoteReset), "Closed(Error(Reset(StreamId(3), CANCEL, Remote)))"},
      {StreamState::closed_error(kUserReset),
       "Closed(Error(Reset(StreamId(5), PROTOCOL_ERROR, User)))"},
      {StreamState::closed_error(kRemoteGoAway),
       "Closed(Error(GoAway(b\"\", ENHANCE_YOUR_CALM, Remote)))"},
      {StreamState::closed_error(kLibraryGoAway),
       "Closed(Error(GoAway(b\"\", INTERNAL_ERROR, Library)))"},
      {StreamState::closed_error(StreamError::broken_pipe()),
       "Closed(Error(Io(BrokenPipe, Some(\"stream closed because of a broken pipe\"))))"},
      {StreamState::closed_error_after_end_stream(kRemoteReset),
       "Closed(ErrorAfterEndStream(Reset(StreamId(3), CANCEL, Remote)))"},
      {StreamState::closed_error_after_end_stream(kRemoteGoAway),
       "Closed(ErrorAfterEndStream(GoAway(b\"\", ENHANCE_YOUR_CALM, Remote)))"},
      {StreamState::closed_error_after_end_stream(StreamError::broken_pipe()),
       "Closed(ErrorAfterEndStream(Io(BrokenPipe, Some(\"stream closed because of a broken "
       "pipe\"))))"},
      {StreamState::closed_scheduled_reset(reason::kCancel), "Closed(ScheduledLibraryReset(CANCEL))"},
  };
  return v;
}

TEST(H2StreamStateText, EveryShapeReadsAsItsDebugText) {
  for (const Named& n : all_states()) EXPECT_EQ(text(n.state), n.text);
  // A default-constructed state must equal an idle one.
  EXPECT_EQ(text(StreamState()), "Idle");
}

TEST(H2StreamStateText, ReasonsBeyondTheNamedCodesReadInHex) {
  String s;
  // 13 is the last code with a name and 14 the first without. Unnamed codes print in lower-case
  // hex with no prefix or padding, so 31 reads 1f; the last value covers the full 32 bits.
  for (uint32_t r : {13u, 14u, 31u, 0xffffffffu}) {
    append_reason_name(s, r);
    s += ' ';
  }
  EXPECT_EQ(s, "HTTP_1_1_REQUIRED Reason(e) Reason(1f) Reason(ffffffff) ");
  // 2147483647 is 2^31 - 1, the largest stream id the protocol allows; it must print unsigned and
  // whole.
  EXPECT_EQ(text(StreamState::closed_error(StreamError::reset(2147483647, 0x1234abcd,
                                                              Initiator::Library))),
            "Closed(Error(Reset(StreamId(2147483647), Reason(1234abcd), Library)))");
}

// What a transition does from one state: the state it leads to, or a refusal (the state kept).
struct Expect {
  const char* to;  // null: refused
  // Transitions returning bool give 0 or 1, so for them a row that forgets its result fails
  // instead of matching by chance.
  int result = -1;  // for transitions with a result: its expected value
};

// Applies `op` to every state; states named in `rows` must move as listed, every other state
// must stay unchanged and report `otherwise`.
void check_table(const char* what, const std::function<int(StreamState&)>& op,
                 const std::map<std::string, Expect>& rows, int otherwise) {
  // Counts the rows that met a state, for the check after the loop.
  std::size_t used = 0;
  for (const Named& n : all_states()) {
    // Works on a copy: the list is shared by all tests, and each row must start from the untouched
    // state.
    StreamState s = n.state;
    int r = op(s);
    auto it = rows.find(n.text);
    // Set before the expectations so that a failure in either branch names the transition and the
    // starting state.
    SCOPED_TRACE(std::string(what) + " from " + n.text);
    if (it == rows.end()) {
      EXPECT_EQ(text(s), n.text);
      EXPECT_EQ(r, otherwise);
      continue;
    }
    ++used;
    EXPECT_EQ(text(s), it->second.to ? it->second.to : n.text);
    EXPECT_EQ(r, it->second.result);
  }
  // A misspelled key would never be looked up and its expectation would silently go unchecked;
  // comparing the counts catches that. It works because no two states share a text.
  EXPECT_EQ(used, rows.size()) << what << ": a row names no state of the list";
}

// The two letters give the local half, then the remote one. These strings must match the texts in
// all_states() exactly, since they are used both as row keys and as expected results.
constexpr const char* kOpenAA = "Open { local: AwaitingHeaders, remote: AwaitingHeaders }";
constexpr const char* kOpenAS = "Open { local: AwaitingHeaders, remote: Streaming }";
constexpr const char* kOpenSA = "Open { local: Streaming, remote: AwaitingHeaders }";
constexpr const char* kOpenSS = "Open { local: Streaming, remote: Streaming }";
constexpr const char* kHclA = "HalfClosedLocal(AwaitingHeaders)";
constexpr const char* kHclS = "HalfClosedLocal(Streaming)";
constexpr const char* kHcrA = "HalfClosedRemote(AwaitingHeaders)";
constexpr const char* kHcrS = "HalfClosedRemote(Streaming)";
constexpr const char* kEnd = "Closed(EndStream)";

TEST(H2StreamStateTransitions, SendOpen) {
  // The inner lambda captures `eos` by value because it outlives the call that made it.
  auto op = [](bool eos) { return [eos](StreamState& s) { return int(s.send_open(eos)); }; };
  // Sending a head moves the local half to Streaming and leaves the remote half alone, so Open AS
  // becomes Open SS. A locally reserved stream goes straight to HalfClosedRemote(Streaming), as
  // the peer sends nothing on a stream promised to it. A half that is already streaming or closed
  // refuses.
  check_table("send_open(false)", op(false),
              {{"Idle", {kOpenSA, 1}},
               {kOpenAA, {kOpenSA, 1}},
               {kOpenAS, {kOpenSS, 1}},
               {kHcrA, {kHcrS, 1}},
               {"ReservedLocal", {kHcrS, 1}}},
              0);
  // With END_STREAM the local half closes at once: an open stream becomes half closed, and one
  // whose remote half was already closed ends as Closed(EndStream).
  check_table("send_open(true)", op(true),
              {{"Idle", {kHclA, 1}},
               {kOpenAA, {kHclA, 1}},
               {kOpenAS, {kHclS, 1}},
               {kHcrA, {kEnd, 1}},
               {"ReservedLocal", {kEnd, 1}}},
              0);
}

TEST(H2StreamStateTransitions, RecvOpen) {
  auto op = [](bool eos, bool info) {
    return [eos, info](StreamState& s) { return int(s.recv_open(eos, info)); };
  };
  // Cast to int because check_table() compares ints. Opened is expected from Idle and
  // ReservedRemote, where the head starts the stream; Continued from states where the stream was
  // already under way.
  constexpr int kOpened = int(RecvOpen::Opened), kCont = int(RecvOpen::Continued);
  constexpr int kRefused = int(RecvOpen::Refused);
  // eos takes precedence over informational: both eos rows are the same table.
  for (bool info : {false, true})
    check_table(info ? "recv_open(true, true)" : "recv_open(true, false)", op(true, info),
                {{"Idle", {kHcrA, kOpened}},
                 {"ReservedRemote", {kEnd, kOpened}},
                 {kOpenAA, {kHcrA, kCont}},
                 {kOpenSA, {kHcrS, kCont}},
                 {kHclA, {kEnd, kCont}}},
                kRefused);
  // An informational head leaves the receiving half awaiting headers, so the final head can still
  // follow. From Idle it does open the stream, giving Open AA, while ReservedRemote reports Opened
  // yet stays as it is.
  check_table("recv_open(false, true)", op(false, true),
              {{"Idle", {kOpenAA, kOpened}},
               {"ReservedRemote", {"ReservedRemote", kOpened}},
               {kOpenAA, {kOpenAA, kCont}},
               {kOpenSA, {kOpenSA, kCont}},
               {kHclA, {kHclA, kCont}}},
              kRefused);
  // The final head moves the receiving half to Streaming. States already streaming there have no
  // row, so a further head must be refused.
  check_table("recv_open(false, false)", op(false, false),
              {{"Idle", {kOpenAS, kOpened}},
               {"ReservedRemote", {kHclS, kOpened}},
               {kOpenAA, {kOpenAS, kCont}},
               {kOpenSA, {kOpenSS, kCont}},
               {kHclA, {kHclS, kCont}}},
              kRefused);
}

TEST(H2StreamStateTransitions, CloseHalves) {
  // Closing the receiving half does not depend on whether a head arrived: Open AA and Open AS both
  // become HalfClosedRemote(AwaitingHeaders). What remains is the condition of the local half, and
  // if that was closed too, the stream ends.
  check_table("recv_close", [](StreamState& s) { return int(s.recv_close()); },
              {{kOpenAA, {kHcrA, 1}},
               {kOpenAS, {kHcrA, 1}},
               {kOpenSA, {kHcrS, 1}},
               {kOpenSS, {kHcrS, 1}},
               {kHclA, {kEnd, 1}},
               {kHclS, {kEnd, 1}}},
              0);
  // Only a streaming send half closes; every other state reports false and stays.
  check_table("send_close", [](StreamState& s) { return int(s.send_close()); },
              {{kOpenSA, {kHclA, 1}}, {kOpenSS, {kHclS, 1}}, {kHcrS, {kEnd, 1}}}, 0);
}

TEST(H2StreamStateTransitions, Reserve) {
  // Reserving works from Idle alone; a second reservation is refused as well, because the reserved
  // states have no row.
  check_table("reserve_local", [](StreamState& s) { return int(s.reserve_local()); },
              {{"Idle", {"ReservedLocal", 1}}}, 0);
  check_table("reserve_remote", [](StreamState& s) { return int(s.reserve_remote()); },
              {{"Idle", {"ReservedRemote", 1}}}, 0);
}

// The states that are not yet closed, for the closing transitions below.
std::vector<std::string> live_states() {
  // Derived from the list by is_closed(), so a live state added there joins the closing tests by
  // itself. Both reserved states count as live.
  std::vector<std::string> v;
  for (const Named& n : all_states())
    if (!n.state.is_closed()) v.push_back(n.text);
  return v;
}

TEST(H2StreamStateTransitions, RecvEofClosesEveryLiveStateWithTheBrokenPipe) {
  std::map<std::string, Expect> rows;
  for (const std::string& t : live_states())
    rows[t] = {"Closed(Error(Io(BrokenPipe, Some(\"stream closed because of a broken pipe\"))))",
               0};
  // recv_eof() returns nothing, so the lambda supplies a fixed 0 and the texts do the checking.
  // Closed states have no row and must therefore keep their original cause.
  check_table("recv_eof", [](StreamState& s) { s.recv_eof(); return 0; }, rows, 0);
}

TEST(H2StreamStateTransitions, RecvReset) {
  const char* kErr = "Closed(Error(Reset(StreamId(7), CANCEL, Remote)))";
  const char* kAfter = "Closed(ErrorAfterEndStream(Reset(StreamId(7), CANCEL, Remote)))";
  std::map<std::string, Expect> live;
  for (const std::string& t : live_states()) live[t] = {kErr, 0};
  // In these two states END_STREAM had already arrived, so the reset must be recorded as coming
  // after a complete body. The assignments replace the rows the loop has just made.
  live[kHcrA] = {kAfter, 0};
  live[kHcrS] = {kAfter, 0};
  // Nothing queued: a closed stream keeps its cause.
  check_table("recv_reset(queued=false)",
              [](StreamState& s) { s.recv_reset(7, reason::kCancel, false); return 0; }, live, 0);
  // Frames still queued: every closed cause is replaced too, keeping whether END_STREAM came.
  std::map<std::string, Expect> all;
  // For example, Closed(EndStream) becomes ErrorAfterEndStream, while
  // Closed(ScheduledLibraryReset(CANCEL)) becomes a plain Error. The predicate deciding this is
  // itself checked against fixed rows in the query test.
  for (const Named& n : all_states())
    all[n.text] = {n.state.is_recv_end_stream() ? kAfter : kErr, 0};
  check_table("recv_reset(queued=true)",
              [](StreamState& s) { s.recv_reset(7, reason::kCancel, true); return 0; }, all, 0);
}

TEST(H2StreamStateTransitions, LocalResets) {
  std::map<std::string, Expect> all;
  // Unlike recv_reset(), set_reset() replaces every state, closed ones included, and gives a plain
  // Error even where END_STREAM had arrived.
  for (const Named& n : all_states())
    all[n.text] = {"Closed(Error(Reset(StreamId(9), Reason(1f), Library)))", 0};
  check_table("set_reset",
              [](StreamState& s) { s.set_reset(9, 31, Initiator::Library); return 0; }, all, 0);

  std::map<std::string, Expect> live;
  // Scheduling succeeds from live states only: a closed stream reports false and keeps its cause.
  // Code 0 reads as NO_ERROR.
  for (const std::string& t : live_states()) live[t] = {"Closed(ScheduledLibraryReset(NO_ERROR))", 1};
  check_table("set_scheduled_reset",
              [](StreamState& s) { return int(s.set_scheduled_reset(0)); }, live, 0);
}

// To read a row, take "e 0000001 000 1" for HalfClosedRemote(S): receiving has ended without
// error, the local half still streams and is not closed, no head or body is awaited, and
// END_STREAM has arrived.
TEST(H2StreamStateQueries, EnsureRecvOpenAndPredicatesOfEveryShape) {
  // Per state, in all_states() order: ensure_recv_open (o open, e ended, F failed), then as 0/1
  // is_idle, is_closed, is_scheduled_reset, is_reset, is_local_error, is_remote_reset,
  // is_send_streaming | is_send_closed, is_recv_headers, is_recv_streaming | is_recv_end_stream.
  const char* rows[] = {
      "o 1000000 010 0",  // Idle
      "e 0000000 000 0",  // ReservedLocal
      "o 0000000 110 0",  // ReservedRemote
      "o 0000000 010 0",  // Open AA
      "o 0000000 001 0",  // Open AS
      "o 0000001 010 0",  // Open SA
      "o 0000001 001 0",  // Open SS
      "o 0000000 110 0",  // HalfClosedLocal(A)
      "o 0000000 101 0",  // HalfClosedLocal(S)
      "e 0000000 000 1",  // HalfClosedRemote(A)
      "e 0000001 000 1",  // HalfClosedRemote(S)
      "e 0100000 100 1",  // Closed(EndStream)
      "F 0101010 100 0",  // Error(remote reset)
      "F 0101100 100 0",  // Error(user reset)
      "F 0101000 100 0",  // Error(remote GOAWAY)
      "F 0101100 100 0",  // Error(library GOAWAY)
      "F 0101100 100 0",  // Error(Io)
      "e 0101010 100 1",  // ErrorAfterEndStream(remote reset)
      "e 0101000 100 1",  // ErrorAfterEndStream(remote GOAWAY)
      "e 0101100 100 1",  // ErrorAfterEndStream(Io)
      "F 0111100 100 0",  // ScheduledLibraryReset
  };
  const auto& states = all_states();
  // Stops the test on a length mismatch, since the loop would otherwise read past the shorter
  // table.
  ASSERT_EQ(std::size(rows), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const StreamState& s = states[i].state;
    RecvCheck c = s.ensure_recv_open();
    // `failed` is looked at first, so `open` counts only when there is no error.
    std::string got(1, c.failed ? 'F' : (c.open ? 'o' : 'e'));
    // Each call adds a space and then one digit per predicate, so the three calls below yield the
    // three digit groups of a row, and their argument order must follow the legend above.
    auto bits = [&got](std::initializer_list<bool> bs) {
      got += ' ';
      for (bool b : bs) got += b ? '1' : '0';
    };
    bits({s.is_idle(), s.is_closed(), s.is_scheduled_reset(), s.is_reset(), s.is_local_error(),
          s.is_remote_reset(), s.is_send_streaming()});
    bits({s.is_send_closed(), s.is_recv_headers(), s.is_recv_streaming()});
    bits({s.is_recv_end_stream()});
    EXPECT_EQ(got, rows[i]) << states[i].text;
  }
}

TEST(H2StreamStateQueries, EnsureRecvOpenHandsOutTheHeldError) {
  StreamState s = StreamState::closed_error(kUserReset);
  RecvCheck c = s.ensure_recv_open();
  ASSERT_TRUE(c.failed);
  EXPECT_EQ(c.error, kUserReset);
  EXPECT_EQ(*s.error(), kUserReset);  // the state keeps its own

  s = StreamState::closed_scheduled_reset(reason::kCancel);
  c = s.ensure_recv_open();
  ASSERT_TRUE(c.failed);
  // A scheduled reset holds just a reason, but the receiver is handed a full error: a library
  // GOAWAY with that reason. The state still reports the reason through scheduled_reset().
  EXPECT_EQ(c.error, StreamError::library_go_away(reason::kCancel));
  EXPECT_EQ(s.scheduled_reset(), reason::kCancel);
  EXPECT_EQ(StreamState::open(S, S).scheduled_reset(), std::nullopt);

  // The converted error is read according to its kind: the broken pipe carries an I/O kind and the
  // fixed message, the GOAWAY a reason, an initiator and empty debug data.
  ProtoError p = StreamError::broken_pipe().to_proto();
  EXPECT_EQ(p.kind, ProtoError::Kind::Io);
  EXPECT_EQ(p.io_kind, IoKind::BrokenPipe);
  ASSERT_TRUE(p.message.has_value());
  EXPECT_EQ(*p.message, kBrokenPipeMessage);
  p = kRemoteGoAway.to_proto();
  EXPECT_EQ(p.kind, ProtoError::Kind::GoAway);
  EXPECT_EQ(p.reason, reason::kEnhanceYourCalm);
  EXPECT_EQ(p.initiator, Initiator::Remote);
  EXPECT_TRUE(p.debug_data.empty());
}

TEST(H2StreamStop, OfEveryShape) {
  const std::optional<uint32_t> none;
  // Each entry is the reason, if there is one, and a flag. A GOAWAY sets the flag under Error but
  // not under ErrorAfterEndStream, a received reset leaves it clear in both, and an I/O error sets
  // it in both and has no reason.
  const std::vector<Stop> want = {
      {none, false},                      // Idle
      {none, false},                      // ReservedLocal
      {none, false},                      // ReservedRemote
      {none, false}, {none, false}, {none, false}, {none, false},  // Open
      {none, false}, {none, false},       // HalfClosedLocal
      {none, false}, {none, false},       // HalfClosedRemote
      {none, false},                      // Closed(EndStream)
      {reason::kCancel, false},           // Error(remote reset)
      {reason::kProtocolError, false},    // Error(user reset)
      {reason::kEnhanceYourCalm, true},   // Error(remote GOAWAY)
      {reason::kInternalError, true},     // Error(library GOAWAY)
      {none, true},                       // Error(Io)
      {reason::kCancel, false},           // ErrorAfterEndStream(reset)
      {reason::kEnhanceYourCalm, false},  // ErrorAfterEndStream(GOAWAY): the body was complete
      {none, true},                       // ErrorAfterEndStream(Io)
      {reason::kCancel, true},            // ScheduledLibraryReset
  };
  const auto& states = all_states();
  // Guards the indexing below: both tables must have the same length before they are walked
  // together.
  ASSERT_EQ(want.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(stream_stop(states[i].state), want[i]) << states[i].text;
}

TEST(H2StreamStateLife, ClientRequestWithInformationalHeadAndPeerReset) {
  StreamState s;
  ASSERT_TRUE(s.send_open(false));
  // The request head made the local half streaming; this interim head must leave the remote half
  // awaiting, or the final head two steps on would be refused.
  EXPECT_EQ(s.recv_open(false, true), RecvOpen::Continued);  // 100 Continue
  EXPECT_TRUE(s.is_recv_headers());
  EXPECT_EQ(s.recv_open(false, false), RecvOpen::Continued);
  EXPECT_TRUE(s.is_recv_streaming());
  // The refusal must change nothing, which the text on the next line confirms.
  EXPECT_EQ(s.recv_open(false, false), RecvOpen::Refused);  // a second final head
  EXPECT_EQ(text(s), kOpenSS);
  // Closing the local half gives HalfClosedLocal(Streaming), and closing the remote half then
  // gives Closed(EndStream).
  ASSERT_TRUE(s.send_close());
  ASSERT_TRUE(s.recv_close());
  EXPECT_EQ(text(s), kEnd);
  // The stream is already closed, so scheduling fails and leaves Closed(EndStream) in place for
  // the reset that follows.
  EXPECT_FALSE(s.set_scheduled_reset(8));
  // Passing true for queued frames lets the reset replace even a clean end. As END_STREAM had
  // arrived, the result is ErrorAfterEndStream: receiving still counts as complete, and the stop
  // has reason 8 (CANCEL) with the flag clear.
  s.recv_reset(1, 8, true);
  EXPECT_TRUE(s.is_recv_end_stream());
  EXPECT_TRUE(s.is_remote_reset());
  EXPECT_FALSE(s.is_local_error());
  EXPECT_EQ(stream_stop(s), (Stop{8u, false}));
}

TEST(H2StreamStateValue, SmallAndTriviallyCopyable) {
  // Checked when compiling, so a member that owns memory or pushes the size past 32 bytes breaks
  // the build. States can thus be copied freely, as check_table() does.
  static_assert(std::is_trivially_copyable_v<StreamState>);
  static_assert(std::is_trivially_destructible_v<StreamState>);
  static_assert(sizeof(StreamState) <= 32);
}

TEST(H2Initiators, ParseExactlyAndQuoteTheRest) {
  EXPECT_EQ(parse_initiator("user"), Initiator::User);
  EXPECT_EQ(parse_initiator("library"), Initiator::Library);
  EXPECT_EQ(parse_initiator("remote"), Initiator::Remote);
  // Matching is exact: a different case, an empty string, a trailing space and a mere prefix all
  // give no value.
  for (const char* bad : {"User", "", "remote ", "lib"}) EXPECT_EQ(parse_initiator(bad), std::nullopt);
  EXPECT_EQ(initiator_error_text("User"),
            "initiator must be 'user' | 'library' | 'remote', got \"User\"");
  String q;
  // The length is explicit because the literal contains a zero byte, which would otherwise end it
  // early; the 16 counts bytes, not characters.
  append_debug_str(q, std::string_view("a\"b\\c\n\r\t\0\x01\x7f\xc2\x85\xc3\xa9'", 16));
  EXPECT_EQ(q, "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{7f}\\u{85}\xc3\xa9'\"");
}

}  // namespace
}  // namespace corvale::h2
