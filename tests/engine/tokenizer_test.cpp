/*
 * Checks that the HTTP/1 head tokenizer gives the same answer however it is run: on each scanning
 * implementation the CPU offers, on whole input or input that arrives in pieces, and with work
 * that grows linearly with the input. Most tests go through outcome(), which calls the tokenizer
 * by way of run() and turns the result into one line of text with render(), so that a comparison
 * covers the result and its header slots together. The table in cases() gives fixed answers and
 * also feeds the split test, while generated and mutated inputs are judged against the scalar
 * implementation. The forced implementation outlives the call that sets it, so tests that force
 * one hold an ImplGuard.
 */
#include "engine/http1/tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvale::h1 {
namespace {

using namespace std::string_literals;

// The random part of ScalarAndVectorPathsAgree casts 0, 1 or 2 to this type, so a new mode has to
// be added to that range as well as to run().
enum class Mode { Request, Response, Block };

// Gives the three entry points one signature, so tables and loops can pick the parser by value. A
// null st means a one-off parse; otherwise the same state is handed in again with a longer buffer.
HeadResult run(Mode m, std::string_view buf, HeaderSlot* slots, std::size_t n, bool drop,
               ScanState* st = nullptr) {
  switch (m) {
    case Mode::Request: return tokenize_request(buf, slots, n, drop, st);
    case Mode::Response: return tokenize_response(buf, slots, n, drop, st);
    case Mode::Block: return tokenize_header_block(buf, slots, n, drop, st);
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return {};
}

// Yields the enumerator's spelling, which the expected strings in cases() contain. These are not
// the texts of tokenize_error_text().
const char* error_name(TokenizeError e) {
  switch (e) {
    case TokenizeError::HeaderName: return "HeaderName";
    case TokenizeError::HeaderValue: return "HeaderValue";
    case TokenizeError::NewLine: return "NewLine";
    case TokenizeError::Status: return "Status";
    case TokenizeError::Token: return "Token";
    case TokenizeError::TooManyHeaders: return "TooManyHeaders";
    case TokenizeError::Version: return "Version";
  }
  return "?";
}

// One line of text that holds every field of an outcome the mode defines, so that tables and
// agreement checks compare everything at once.
std::string render(Mode m, std::string_view buf, const HeadResult& r, const HeaderSlot* slots) {
  // Nothing else is printed for an unfinished head, so slots that may already be filled do not
  // affect a comparison.
  if (r.incomplete()) return "incomplete";
  if (r.failed()) {
    std::string s = "error "s + error_name(r.error);
    // The site is printed whatever the error is. A result that set it together with, say, a
    // Version error would therefore not match the plain "error Version" in the table.
    if (r.token_site == TokenSite::Method) s += "@Method";
    if (r.token_site == TokenSite::Target) s += "@Target";
    return s;
  }
  std::string s;
  // A header block has no start line, so for Mode::Block the text begins directly with the length.
  if (m == Mode::Request) {
    s += std::string(r.method.in(buf)) + " " + std::string(r.target.in(buf)) + " 1." +
         std::to_string(r.minor_version) + " ";
  } else if (m == Mode::Response) {
    // The status is printed as a number, so a status line with 099 shows up as 99.
    s += "1." + std::to_string(r.minor_version) + " " + std::to_string(r.status_code) + " '" +
         std::string(r.reason.in(buf)) + "' ";
  }
  // head_len counts from the start of the buffer, including skipped blank lines and dropped header
  // lines, and ends after the final empty line.
  s += "len=" + std::to_string(r.head_len);
  // Slots are read only up to header_count. Names and values are slices, resolved against the
  // buffer given here, so buf must hold the same bytes that were parsed.
  for (std::size_t k = 0; k < r.header_count; ++k)
    s += " [" + std::string(slots[k].name.in(buf)) + "=" + std::string(slots[k].value.in(buf)) +
         "]";
  return s;
}

// Both the slot array and, in most callers, the buffer are new on each call. With a state, the
// text can only equal that of a fresh parse if the resumed call also delivers the headers that
// earlier calls had scanned.
std::string outcome(Mode m, std::string_view buf, std::size_t n = 16, bool drop = false,
                    ScanState* st = nullptr) {
  // One element more than the tokenizer is told about, so that data() points at a real slot even
  // for n = 0, which the table uses to provoke TooManyHeaders.
  std::vector<HeaderSlot> slots(n + 1);
  HeadResult r = run(m, buf, slots.data(), n, drop, st);
  return render(m, buf, r, slots.data());
}

// Finds the usable implementations by trying to force each one; a false return means it cannot be
// used here. Scalar comes first without a probe, and ScalarAndVectorPathsAgree relies on that
// position.
std::vector<TokenizerImpl> impls() {
  std::vector<TokenizerImpl> v{TokenizerImpl::Scalar};
  for (TokenizerImpl i : {TokenizerImpl::Sse42, TokenizerImpl::Avx2}) {
    if (tokenizer_force_impl_for_test(i)) v.push_back(i);
  }
  // Undoes the last successful probe, so the caller starts from the automatic choice and must
  // force an entry itself.
  tokenizer_force_impl_for_test(TokenizerImpl::Auto);
  return v;
}

const char* impl_name(TokenizerImpl i) {
  switch (i) {
    case TokenizerImpl::Scalar: return "scalar";
    case TokenizerImpl::Sse42: return "sse4.2";
    case TokenizerImpl::Avx2: return "avx2";
    default: return "auto";
  }
}

// Restores the automatic choice when a test ends, also when it fails half-way.
struct ImplGuard {
  // An ASSERT macro leaves the test by returning, which still runs this destructor. Without it the
  // forced implementation would stay in effect for the tests that follow.
  ~ImplGuard() { tokenizer_force_impl_for_test(TokenizerImpl::Auto); }
};

// One row of the table. The last two members have defaults, so a row names them only when it wants
// invalid lines dropped or a different slot limit; setting slots means spelling out drop too.
struct Case {
  Mode mode;
  std::string input;
  std::string expect;
  bool drop = false;
  std::size_t slots = 16;
};

// Rows compare the full text of render(), so lengths must be exact. "GET / HTTP/1.1" is 14 bytes
// and two CRLFs make 18; with "Host: a" and its CRLF it is 27, and a body behind it does not
// count. A leading CRLF and LF add 3, giving 30. A dropped line still counts: the row with only an
// invalid X line has 16 + 6 + 2 = 24.
const std::vector<Case>& cases() {
  // Rows with a NUL byte need the s suffix, because a plain literal converted to std::string would
  // end at the NUL. They also split the literal after \x00, since a following b would otherwise be
  // read as another hex digit of the escape.
  static const std::vector<Case> v = {
      // ---- requests: complete heads ----
      {Mode::Request, "GET / HTTP/1.1\r\n\r\n", "GET / 1.1 len=18"},
      {Mode::Request, "GET / HTTP/1.0\n\n", "GET / 1.0 len=16"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", "GET / 1.1 len=27 [Host=a]"},
      {Mode::Request, "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / 1.1 len=30 [Host=a]"},
      {Mode::Request, "GET / HTTP/1.1\r\nA:  x y \t\r\nB:\r\nC: \t \r\nD:\te\n\r\n",
       "GET / 1.1 len=45 [A=x y] [B=] [C=] [D=e]"},
      {Mode::Request, "GET / HTTP/1.1\r\nX: a\tb\x80\xff~ \"q\"\r\n\r\n",
       "GET / 1.1 len=33 [X=a\tb\x80\xff~ \"q\"]"},
      {Mode::Request, "GET /p?q=1&r=%20\x80\xfe HTTP/1.1\r\n\r\n",
       "GET /p?q=1&r=%20\x80\xfe 1.1 len=31"},
      {Mode::Request, "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * 1.1 len=22"},
      {Mode::Request, "CONNECT backend:443 HTTP/1.1\r\n\r\n", "CONNECT backend:443 1.1 len=32"},
      {Mode::Request, "M-SEARCH http://h/x HTTP/1.1\r\nMan: \"ssdp:discover\"\r\n\r\n",
       "M-SEARCH http://h/x 1.1 len=54 [Man=\"ssdp:discover\"]"},
      {Mode::Request, "get / HTTP/1.1\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n",
       "get / 1.1 len=44 [!#$%&'*+-.^_`|~09azAZ=v]"},
      {Mode::Request, "GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n\r\n", "GET / 1.1 len=30 [A=1] [A=2]"},
      // ---- requests: incomplete ----
      {Mode::Request, "", "incomplete"},
      {Mode::Request, "\r\n\r\n", "incomplete"},
      {Mode::Request, "GET", "incomplete"},
      {Mode::Request, "GET / HTTP/1.", "incomplete"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost: a\r\n", "incomplete"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost: a\r\n\r", "incomplete"},
      {Mode::Request, "PRI * HTTP/", "incomplete"},
      // ---- requests: bad token, before and after the method ----
      {Mode::Request, " GET / HTTP/1.1\r\n\r\n", "error Token@Method"},
      {Mode::Request, "G(T / HTTP/1.1\r\n\r\n", "error Token@Method"},
      {Mode::Request, "GET\t/ HTTP/1.1\r\n\r\n", "error Token@Method"},
      {Mode::Request, "GET\r\n\r\n", "error Token@Method"},
      {Mode::Request, "G\x80T / HTTP/1.1\r\n\r\n", "error Token@Method"},
      {Mode::Request, "GET  / HTTP/1.1\r\n\r\n", "error Token@Target"},
      {Mode::Request, "GET /a\x01 HTTP/1.1\r\n\r\n", "error Token@Target"},
      {Mode::Request, "GET /a\x7f", "error Token@Target"},
      {Mode::Request, "GET /\r\n\r\n", "error Token@Target"},
      {Mode::Request, "GET /a\tb HTTP/1.1\r\n\r\n", "error Token@Target"},
      // ---- requests: version ----
      {Mode::Request, "GET / HTTP/1.2\r\n\r\n", "error Version"},
      {Mode::Request, "GET / HTTP/2.0\r\n\r\n", "error Version"},
      {Mode::Request, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "error Version"},
      {Mode::Request, "GET / http/1.1\r\n\r\n", "error Version"},
      {Mode::Request, "GET / HTTP/1.1 \r\n\r\n", "error Version"},
      {Mode::Request, "GET / HTTP/1.10\r\n\r\n", "error Version"},
      {Mode::Request, "GET / \r\n\r\n", "error Version"},
      {Mode::Request, "GET / H", "incomplete"},
      {Mode::Request, "GET / X", "error Version"},
      // ---- requests: line endings ----
      {Mode::Request, "\rGET / HTTP/1.1\r\n\r\n", "error NewLine"},
      {Mode::Request, "GET / HTTP/1.1\rX", "error NewLine"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", "error NewLine"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost:\r\r\n\r\n", "error NewLine"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost: a\r\n\r\r", "error NewLine"},
      // ---- requests: names and values ----
      {Mode::Request, "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\n: x\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\nN\x80me: x\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\nA(b: x\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\nX: a\x00" "b\r\n\r\n"s, "error HeaderValue"},
      {Mode::Request, "GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", "error HeaderValue"},
      {Mode::Request, "GET / HTTP/1.1\r\nX: a\x1b[0m\r\n\r\n", "error HeaderValue"},
      {Mode::Request, "GET / HTTP/1.1\r\nX: \x0b\r\n\r\n", "error HeaderValue"},
      // Folding and a first header line that starts with whitespace: refused, dropped or not.
      {Mode::Request, "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "error HeaderName"},
      {Mode::Request, "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", "error HeaderName", true},
      {Mode::Request, "GET / HTTP/1.1\r\n Host: a\r\n\r\n", "error HeaderName", true},
      // ---- requests: dropping invalid lines ----
      {Mode::Request, "GET / HTTP/1.1\r\nBad Name: x\r\nHost: a\r\n\r\n",
       "GET / 1.1 len=40 [Host=a]", true},
      {Mode::Request, "GET / HTTP/1.1\r\nA: 1\r\nNoColon\r\n: x\r\nX: a\x00" "b\nB: 2\r\n\r\n"s,
       "GET / 1.1 len=51 [A=1] [B=2]", true},
      {Mode::Request, "GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", "GET / 1.1 len=24", true},
      {Mode::Request, "GET / HTTP/1.1\r\nBad Name: x\ry\r\n\r\n", "error NewLine", true},
      {Mode::Request, "GET / HTTP/1.1\r\nBad Name: x", "incomplete", true},
      // A dropped line costs no slot.
      {Mode::Request, "GET / HTTP/1.1\r\nBad Name: x\r\nA: b\r\n\r\n", "GET / 1.1 len=37 [A=b]",
       true, 1},
      // ---- requests: slots ----
      {Mode::Request, "GET / HTTP/1.1\r\nA: b\r\n\r\n", "error TooManyHeaders", false, 0},
      {Mode::Request, "GET / HTTP/1.1\r\n\r\n", "GET / 1.1 len=18", false, 0},
      {Mode::Request, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", "GET / 1.1 len=30 [A=1] [B=2]",
       false, 2},
      {Mode::Request, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "error TooManyHeaders",
       false, 2},
      {Mode::Request, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3", "incomplete", false, 2},

      // ---- responses ----
      {Mode::Response, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello",
       "1.1 200 'OK' len=38 [content-length=5]"},
      {Mode::Response, "HTTP/1.0 404 Not Found\n\n", "1.0 404 'Not Found' len=24"},
      {Mode::Response, "HTTP/1.1 200\r\n\r\n", "1.1 200 '' len=16"},
      {Mode::Response, "HTTP/1.1 200 \r\n\r\n", "1.1 200 '' len=17"},
      {Mode::Response, "HTTP/1.1 200 \x80Ok\tfine \r\n\r\n", "1.1 200 '\x80Ok\tfine ' len=26"},
      {Mode::Response, "\r\n\nHTTP/1.1 204 No Content\r\n\r\n", "1.1 204 'No Content' len=30"},
      {Mode::Response, "HTTP/1.1 099 Weird\r\n\r\n", "1.1 99 'Weird' len=22"},
      {Mode::Response, "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n",
       "1.1 101 'Switching Protocols' len=56 [upgrade=websocket]"},
      {Mode::Response, "HTTP/1.1 200 OK\r\n", "incomplete"},
      {Mode::Response, "HTTP/1.1 20", "incomplete"},
      {Mode::Response, "HTTP/2.0 200 OK\r\n\r\n", "error Version"},
      {Mode::Response, "HTTP/1.1200 OK\r\n\r\n", "error Version"},
      {Mode::Response, "ICY 200 OK\r\n\r\n", "error Version"},
      {Mode::Response, "HTTP/1.1  200 OK\r\n\r\n", "error Status"},
      {Mode::Response, "HTTP/1.1 20 OK\r\n\r\n", "error Status"},
      {Mode::Response, "HTTP/1.1 2000 OK\r\n\r\n", "error Status"},
      {Mode::Response, "HTTP/1.1 abc\r\n\r\n", "error Status"},
      {Mode::Response, "HTTP/1.1 200 O\x01K\r\n\r\n", "error Status"},
      {Mode::Response, "HTTP/1.1 200 OK\x7f\r\n\r\n", "error Status"},
      {Mode::Response, "HTTP/1.1 200 OK\r\r\n", "error NewLine"},
      {Mode::Response, "HTTP/1.1 200 OK\r\nA b: c\r\n\r\n", "error HeaderName"},
      {Mode::Response, "HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", "error HeaderValue"},
      {Mode::Response, "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "error HeaderName"},
      {Mode::Response, "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", "error TooManyHeaders", false,
       1},

      // ---- header blocks (chunked trailers) ----
      {Mode::Block, "X-A: 1\r\nX-A: 2\r\n\r\n", "len=18 [X-A=1] [X-A=2]", false, 2},
      {Mode::Block, "X-A: 1\r\nX-A: 2\r\n\r\n", "error TooManyHeaders", false, 1},
      {Mode::Block, "\r\n", "len=2"},
      {Mode::Block, "\n", "len=1"},
      {Mode::Block, "", "incomplete"},
      {Mode::Block, "X-A: 1\r\n", "incomplete"},
      {Mode::Block, "X-A: 1\r\n\r\nrest", "len=10 [X-A=1]"},
      {Mode::Block, "Bad Name: 1\r\n\r\n", "error HeaderName"},
      {Mode::Block, "Bad Name: 1\r\nOk: 2\r\n\r\n", "len=22 [Ok=2]", true},
      {Mode::Block, "X: \x01\r\n\r\n", "error HeaderValue"},
      {Mode::Block, "X: 1\r\r\n", "error NewLine"},
      {Mode::Block, " X: 1\r\n\r\n", "error HeaderName"},
      {Mode::Block, "GET / HTTP/1.1\r\n\r\n", "error HeaderName"},
  };
  // The table is built once, on first use, and handed out by reference, so callers must not expect
  // a private copy.
  return v;
}

// Runs each row as a single whole-buffer call without a state. Resumed calls are the subject of
// the split tests further down.
TEST(Tokenizer, CaseTableOnEveryImplementation) {
  ImplGuard guard;
  for (TokenizerImpl impl : impls()) {
    ASSERT_TRUE(tokenizer_force_impl_for_test(impl));
    for (const Case& c : cases()) {
      // EXPECT lets the remaining rows run after a mismatch. PrintToString escapes control and
      // high bytes, which would be unreadable in the message otherwise.
      EXPECT_EQ(outcome(c.mode, c.input, c.slots, c.drop), c.expect)
          << impl_name(impl) << " input: " << ::testing::PrintToString(c.input);
    }
  }
}

// Pins the exact wording for the same seven errors that error_name() knows, so a change to a text
// has to be made here too.
TEST(Tokenizer, ErrorTextsForTrailerParsing) {
  EXPECT_EQ(tokenize_error_text(TokenizeError::HeaderName), "invalid header name");
  EXPECT_EQ(tokenize_error_text(TokenizeError::HeaderValue), "invalid header value");
  EXPECT_EQ(tokenize_error_text(TokenizeError::NewLine), "invalid new line");
  EXPECT_EQ(tokenize_error_text(TokenizeError::TooManyHeaders), "too many headers");
  EXPECT_EQ(tokenize_error_text(TokenizeError::Token), "invalid token");
  EXPECT_EQ(tokenize_error_text(TokenizeError::Version), "invalid HTTP version");
  EXPECT_EQ(tokenize_error_text(TokenizeError::Status), "invalid response status");
}

TEST(Tokenizer, SlotsAreOffsetsIntoTheBuffer) {
  std::string buf = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  HeaderSlot slots[4];
  HeadResult r = tokenize_request(buf, slots, 4, false);
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(r.method.off, 0u);
  EXPECT_EQ(r.target.off, 5u);
  EXPECT_EQ(slots[1].name.off, 28u);
  EXPECT_EQ(slots[1].value.off, 44u);
  // The value ends at 45 and two CRLFs follow, so head_len is 49 and the rest is the body.
  EXPECT_EQ(buf.substr(r.head_len), "abc");
  // A moved copy of the bytes reads the same through the slices.
  std::string moved = buf + std::string(1000, 'x');
  // This would fail if a slot held a pointer into buf, or if resolving it depended on the buffer's
  // size.
  EXPECT_EQ(slots[1].value.in(moved), "3");
}

// ---- split anywhere -------------------------------------------------------------------------

std::vector<std::pair<Mode, std::string>> split_corpus() {
  std::vector<std::pair<Mode, std::string>> v;
  for (const Case& c : cases()) v.emplace_back(c.mode, c.input);
  // Longer heads than most table rows have, so that splits also fall deep inside values and
  // between several complete lines.
  v.emplace_back(Mode::Request,
                 "GET /search?q=tokenizer&lang=en HTTP/1.1\r\n"
                 "Host: www.example.org\r\n"
                 "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 "
                 "Firefox/128.0\r\n"
                 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                 "Accept-Language: en-US,en;q=0.5\r\n"
                 "Cookie: a=1; b=2\r\n"
                 "\r\n");
  v.emplace_back(Mode::Response,
                 "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                 "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n");
  return v;
}

// Every prefix of an input is incomplete until the full input's outcome becomes visible, and
// from then on gives that outcome; and a state carried across byte-by-byte calls (on a buffer
// that moves every time) gives, at every step, what a fresh call on the prefix gives.
TEST(Tokenizer, SplitAnywhereMatchesAFreshParse) {
  ImplGuard guard;
  for (TokenizerImpl impl : impls()) {
    ASSERT_TRUE(tokenizer_force_impl_for_test(impl));
    // Both settings run on each input, whatever its table row says, because dropping changes which
    // bytes end a parse early.
    for (bool drop : {false, true}) {
      for (const auto& [mode, input] : split_corpus()) {
        // The limit is 16 instead of the row's own. No input here has that many header lines, so
        // TooManyHeaders plays no part in this test.
        const std::string whole = outcome(mode, input, 16, drop);
        // A new state for each input and setting, carried through all of its prefixes below.
        ScanState st;
        bool seen = false;  // the whole input's outcome has appeared
        // Starts at the empty prefix and includes the whole input. For the row with "Host: a" and
        // a body, k = 0 to 26 gives "incomplete", and k = 27 to 31 gives the same complete head.
        for (std::size_t k = 0; k <= input.size(); ++k) {
          std::string prefix = input.substr(0, k);
          std::string fresh = outcome(mode, prefix, 16, drop);
          std::string resumed = outcome(mode, prefix, 16, drop, &st);
          ASSERT_EQ(resumed, fresh) << impl_name(impl) << " k=" << k << " "
                                    << ::testing::PrintToString(input);
          // If the whole input is itself incomplete, this holds from k = 0 on, and each longer
          // prefix must then stay incomplete too.
          if (fresh == whole) {
            seen = true;
          } else {
            ASSERT_FALSE(seen) << "outcome changed after it was reached, k=" << k << " "
                               << ::testing::PrintToString(input);
            ASSERT_EQ(fresh, "incomplete") << "k=" << k << " " << ::testing::PrintToString(input);
          }
        }
        // The last prefix is the whole input, so its outcome has to have appeared by now.
        ASSERT_TRUE(seen);
      }
    }
  }
}

// A state may be reused with arguments that do not continue its earlier call. The tokenizer has to
// notice this and parse from the start instead of answering from stale progress.
TEST(Tokenizer, StateRestartsWhenItsCallChanges) {
  std::string head = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n";
  ScanState st;
  // The first 20 bytes end right after "A: 1", so the state stops inside a header line with a
  // limit of 2 slots.
  EXPECT_EQ(outcome(Mode::Request, head.substr(0, 20), 2, false, &st), "incomplete");
  // Fewer slots than the state was started with.
  EXPECT_EQ(outcome(Mode::Request, head, 1, false, &st), "error TooManyHeaders");
  // The previous call ended in an error under a limit of 1. With the limit back at 2 that stored
  // error must not be repeated.
  EXPECT_EQ(outcome(Mode::Request, head, 2, false, &st), "GET / 1.1 len=30 [A=1] [B=2]");
  // The same state used for another mode, then on a buffer shorter than it had seen.
  EXPECT_EQ(outcome(Mode::Block, "A: 1\r\n\r\n", 2, false, &st), "len=8 [A=1]");
  // These 6 bytes are fewer than the 8 the state had already accepted, so they cannot be a
  // continuation, and the finished "len=8" must not come back.
  EXPECT_EQ(outcome(Mode::Block, "B: 2\r\n", 2, false, &st), "incomplete");
  // A finished state answers again without a rescan, and reset() starts afresh.
  ScanState st2;
  // Leaves st2 finished with an error, which later bytes cannot change.
  EXPECT_EQ(outcome(Mode::Request, "GET /\x01", 2, false, &st2), "error Token@Target");
  uint64_t before = tokenizer_bytes_examined_for_test(st2);
  EXPECT_EQ(outcome(Mode::Request, "GET /\x01 more bytes", 2, false, &st2), "error Token@Target");
  // An unchanged counter shows that the second answer came from the state and that the added bytes
  // were not looked at.
  EXPECT_EQ(tokenizer_bytes_examined_for_test(st2), before);
  st2.reset();
  EXPECT_EQ(outcome(Mode::Request, head, 2, false, &st2), "GET / 1.1 len=30 [A=1] [B=2]");
}

// ---- scalar and vector paths agree ----------------------------------------------------------

std::vector<std::string> realistic_heads() {
  return {
      "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET /static/app.3f2a9c.js HTTP/1.1\r\n"
      "Host: www.example.com\r\n"
      "Connection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
      "sec-ch-ua-mobile: ?0\r\n"
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/124.0.0.0 Safari/537.36\r\n"
      "sec-ch-ua-platform: \"Windows\"\r\n"
      "Accept: */*\r\n"
      "Sec-Fetch-Site: same-origin\r\n"
      "Sec-Fetch-Mode: no-cors\r\n"
      "Sec-Fetch-Dest: script\r\n"
      "Referer: https://www.example.com/\r\n"
      "Accept-Encoding: gzip, deflate, br, zstd\r\n"
      "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n"
      "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark; _ga=GA1.2.1234.5678\r\n"
      "If-None-Match: W/\"5e15153d-120f\"\r\n"
      "\r\n",
      "POST /api/v1/items?debug=1 HTTP/1.0\nContent-Type: application/json\nContent-Length: "
      "17\nX-Empty:\n\n{\"a\":1}",
      "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Tue, 02 Jul 2024 10:00:00 GMT\r\n"
      "Content-Type: text/html\r\nContent-Length: 615\r\nLast-Modified: Tue, 02 Jul 2024 "
      "09:00:00 GMT\r\nConnection: keep-alive\r\nETag: \"668b0d8f-267\"\r\nAccept-Ranges: "
      "bytes\r\n\r\n",
      "HTTP/1.0 302 Found \t\r\nLocation: http://example.com/\x80\xff\r\n\r\n",
      "X-Checksum: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\r\n"
      "X-Trace: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n\r\n",
  };
}

// Tells the mode from the first bytes, so a header block added to realistic_heads() must start
// with "X-" or it will be parsed as a request.
Mode guess_mode(const std::string& s) {
  if (s.rfind("HTTP/", 0) == 0) return Mode::Response;
  if (s.rfind("X-", 0) == 0) return Mode::Block;
  return Mode::Request;
}

// Inputs built to put every interesting byte at every lane position of a 16- and 32-byte scan.
std::vector<std::pair<Mode, std::string>> lane_corpus() {
  std::vector<std::pair<Mode, std::string>> v;
  // The s suffix matters here: the first byte is NUL, and without the suffix the string would be
  // empty. The set mixes bytes that are refused everywhere with ones whose meaning depends on the
  // place, such as the colon or "@".
  const std::string bad = "\x00\x01\t\n\r \x1f\x7f\x80\xff:\"(@"s;
  // Filler lengths from 0 to 70 move the probe through more than two 32-byte lanes. With 14 probe
  // bytes and 6 places this makes 71 * 14 * 6 = 5964 inputs.
  for (std::size_t n = 0; n <= 70; ++n) {
    for (char b : bad) {
      // Inside this loop the name run means the filler string and hides the function run().
      std::string run(n, 'a');
      v.emplace_back(Mode::Request, "GET /" + run + b + "x HTTP/1.1\r\n\r\n");
      // The leading M keeps the method non-empty when the filler is empty, so the probe is never
      // its first byte. The N in the header name lines does the same.
      v.emplace_back(Mode::Request, "M" + run + b + " / HTTP/1.1\r\n\r\n");
      v.emplace_back(Mode::Request, "GET / HTTP/1.1\r\nN" + run + b + ": v\r\n\r\n");
      v.emplace_back(Mode::Request, "GET / HTTP/1.1\r\nN: " + run + b + "v \r\n\r\n");
      // Puts whitespace before the probe: it is trimmed when the probe is whitespace too, and
      // belongs to the value when text follows.
      v.emplace_back(Mode::Request, "GET / HTTP/1.1\r\nN: v" + std::string(n, ' ') + b + "\r\n\r\n");
      v.emplace_back(Mode::Response, "HTTP/1.1 200 " + run + b + "\r\n\r\n");
    }
  }
  // The same probes inside long heads, at every offset from a 64-byte block boundary, with
  // more lines after them, so that whole-line reading from block masks meets each of them.
  const std::string after = "Accept: text/html,application/xhtml+xml\r\nCookie: a=1; b=2; "
                            "c=3333333333333333333333333333333333333333333333\r\n"
                            "X-Long: " + std::string(100, 'L') + "\r\nTE: trailers\r\n\r\n";
  // The head in front of the probe is 23 + pad bytes long, so 64 values of pad reach each offset
  // within a 64-byte block once.
  for (std::size_t pad = 0; pad < 64; ++pad) {
    std::string head = "GET / HTTP/1.1\r\nPad: " + std::string(pad, 'p') + "\r\n";
    for (char b : bad) {
      // Distances from the start of the name or value: directly at it, shortly after, further
      // along, and at 70, which is more than a full block away.
      for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{70}}) {
        v.emplace_back(Mode::Request, head + std::string(at + 1, 'n') + b + ": v\r\n" + after);
        // Leading spaces, a probe between two letters and two trailing spaces, so trimming on both
        // sides is compared along with the probe itself.
        v.emplace_back(Mode::Request, head + "N:" + std::string(at, ' ') + "v" + b + "w  \r\n" + after);
      }
    }
    // The same layout without a probe, so that undisturbed lines are also read at each alignment,
    // as a request and as a response.
    v.emplace_back(Mode::Request, head + after);
    v.emplace_back(Mode::Response, "HTTP/1.1 200 OK\r\nPad: " + std::string(pad, 'p') + "\r\n" + after);
  }
  // Values longer than a block, read on block by block and past a few blocks handed to the
  // byte machine: each probe at every offset up to five blocks into the value, and whitespace
  // runs that cross blocks on either side of the text.
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  // 330 is five blocks of 64 plus 10, so the probe also lands past the fifth block.
  for (std::size_t at = 0; at < 330; ++at) {
    for (char b : bad) {
      v.emplace_back(Mode::Request, start + "Long: " + std::string(at, 'x') + b + "y\r\n" + after);
      // The input stops right at the probe, so a scanner has to decide without any byte after it.
      v.emplace_back(Mode::Request, start + "Long: " + std::string(at, 'x') + b);
    }
    // Whitespace that runs up to the line end is not part of the value, which must come out as the
    // single x however many blocks the run spans.
    v.emplace_back(Mode::Request, start + "Long: x" + std::string(at, ' ') + "\r\n" + after);
    v.emplace_back(Mode::Request, start + "Long:" + std::string(at, '\t') + "x\r\n" + after);
    v.emplace_back(Mode::Request, start + "Long: " + std::string(at, 'x') + "\n" + after);
    // A name that reaches the end of the input without a colon.
    v.emplace_back(Mode::Request, start + std::string(at + 1, 'n'));
  }
  return v;
}

// Works on its own copy of s, but advances the caller's generator, so successive calls on one head
// give different variants.
std::string mutate(std::string s, std::mt19937_64& rng) {
  // Bytes that delimit, end or break parts of a head. The s suffix keeps those after the NUL.
  static const std::string spicy = "\r\n\t :\x00\x7f\x80\xff/H1.0a"s;
  int edits = 1 + static_cast<int>(rng() % 3);
  // Erasing or truncating can empty the string; the check then stops the loop before rng() %
  // s.size() would divide by zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    std::size_t at = rng() % s.size();
    // Half of the edits take a byte from the list above and the other half any of the 256 values,
    // so that unlisted bytes get tried as well.
    char b = (rng() % 2) ? spicy[rng() % spicy.size()] : static_cast<char>(rng() % 256);
    switch (rng() % 4) {
      case 0: s[at] = b; break;
      case 1: s.insert(s.begin() + static_cast<long>(at), b); break;
      case 2: s.erase(at, 1); break;
      // Cuts the string off at the chosen position, which yields incomplete heads and may leave
      // nothing.
      case 3: s.resize(at); break;
    }
  }
  return s;
}

TEST(Tokenizer, ScalarAndVectorPathsAgree) {
  ImplGuard guard;
  std::vector<TokenizerImpl> all = impls();
  // With the scalar version alone there is nothing to compare, so the test is reported as skipped,
  // not as passed.
  if (all.size() == 1) GTEST_SKIP() << "no vector implementation on this CPU";

  std::vector<std::pair<Mode, std::string>> corpus = lane_corpus();
  // A fixed seed makes failures repeatable. The corpus is finished before the first cut is drawn
  // below, so it does not depend on how many implementations there are, while the cuts do.
  std::mt19937_64 rng(20240702);
  for (const std::string& h : realistic_heads()) {
    corpus.emplace_back(guess_mode(h), h);
    // The mode is taken from the unmodified head, so a variant whose first bytes were changed is
    // still given to the parser it was made for.
    for (int k = 0; k < 400; ++k) corpus.emplace_back(guess_mode(h), mutate(h, rng));
  }
  for (int k = 0; k < 2000; ++k) {
    std::string s;
    std::size_t n = rng() % 200;
    // The literal has 18 characters, and index 18 is its terminating NUL, so NUL is drawn as well.
    // T and the space occur twice and are twice as likely.
    for (std::size_t j = 0; j < n; ++j) s += static_cast<char>("GET /HTP1.\r\n :ab\t\x80"[rng() % 19]);
    // The mode is random too, independent of what the bytes look like.
    corpus.emplace_back(static_cast<Mode>(rng() % 3), s);
  }

  std::size_t checked = 0;
  for (const auto& [mode, input] : corpus) {
    for (bool drop : {false, true}) {
      // Three slots overflow on the heads with more header lines, and 100 leaves room, so both the
      // limit error and full parses are compared.
      for (std::size_t slots : {std::size_t{3}, std::size_t{100}}) {
        ASSERT_TRUE(tokenizer_force_impl_for_test(TokenizerImpl::Scalar));
        // The scalar result is the reference. The fixed expectations in cases() are what tie the
        // scalar version itself to correct answers.
        const std::string want = outcome(mode, input, slots, drop);
        // Starts at 1 because impls() puts the scalar version at index 0.
        for (std::size_t i = 1; i < all.size(); ++i) {
          ASSERT_TRUE(tokenizer_force_impl_for_test(all[i]));
          ASSERT_EQ(outcome(mode, input, slots, drop), want)
              << impl_name(all[i]) << " " << ::testing::PrintToString(input);
          // And in two pieces through a state, split at a random point.
          ScanState st;
          // The cut may be 0 or the full length, so an empty first piece and a repeated full
          // buffer both occur.
          std::size_t cut = input.empty() ? 0 : rng() % (input.size() + 1);
          // Only the effect on st matters. The first piece may already produce an error or a
          // complete head, which the second call then has to confirm.
          outcome(mode, input.substr(0, cut), slots, drop, &st);
          ASSERT_EQ(outcome(mode, input, slots, drop, &st), want)
              << impl_name(all[i]) << " cut=" << cut << " " << ::testing::PrintToString(input);
        }
        // Counts combinations of input, drop flag and slot limit, not implementations.
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// ---- linear cost ----------------------------------------------------------------------------

// Feeds `head` one byte per call through one state and returns the bytes examined per byte of
// input; also checks the last call's outcome.
double trickle_cost(Mode mode, const std::string& head, const std::string& expect) {
  ScanState st;
  HeaderSlot slots[100];
  std::string buf;
  HeadResult r;
  for (char c : head) {
    buf += c;
    // Invalid lines are dropped here, which the dropped-lines input below needs; otherwise its
    // first bad line would end the parse.
    r = run(mode, buf, slots, 100, true, &st);
    // Stops once the outcome is known, so the counter does not include calls made after that.
    if (!r.incomplete()) break;
  }
  // Compares only the start of the text, which spares the callers from spelling out huge values.
  // It also guards the figure: a parse that failed early would look cheap. ASSERT cannot be used
  // because the function returns a value.
  EXPECT_EQ(render(mode, buf, r, slots).substr(0, expect.size()), expect);
  return static_cast<double>(tokenizer_bytes_examined_for_test(st)) /
         static_cast<double>(head.size());
}

// Each input makes a different part of the grammar very long, because each part could have its own
// way of starting over when a call runs out of bytes.
TEST(Tokenizer, ByteByByteHeadCostsLinearWork) {
  const std::size_t big = 417792;
  std::string value = "GET / HTTP/1.1\r\nX: " + std::string(big - 40, 'v') + "\r\n\r\n";
  // Each space might be trailing whitespace or lie inside the value. Going back over the run on
  // each call to find out would make the cost quadratic.
  std::string spaces = "GET / HTTP/1.1\r\nX: a" + std::string(big - 40, ' ') + "\r\n\r\n";
  std::string target = "GET /" + std::string(big - 40, 't') + " HTTP/1.1\r\n\r\n";
  // Blank lines before the request line, which are skipped, but must not be skipped again on each
  // call.
  std::string lines;
  while (lines.size() < big) lines += "\r\n";
  lines += "GET / HTTP/1.1\r\n\r\n";
  // Many short lines that are all dropped, so progress has to be kept although no slot is ever
  // filled.
  std::string dropped = "GET / HTTP/1.1\r\n";
  while (dropped.size() < big) dropped += "Bad Name: some value\r\n";
  dropped += "\r\n";
  std::string reason = "HTTP/1.1 200 " + std::string(big - 40, 'r') + "\r\nA: b\r\n\r\n";
  std::string block;
  // 99 fields stay within the 100 slots of trickle_cost(). At about 4,006 bytes a line the block
  // comes to roughly 396,700 bytes.
  for (int k = 0; k < 99; ++k) block += "T" + std::to_string(k) + ": " + std::string(4000, 'x') + "\r\n";
  block += "\r\n";

  // Allows about two looks at each byte plus a little fixed overhead. The value head is 417,775
  // bytes long, so 0.01 leaves room for some 4,177 extra.
  EXPECT_LE(trickle_cost(Mode::Request, value, "GET / 1.1 len="), 2.01);
  EXPECT_LE(trickle_cost(Mode::Request, spaces, "GET / 1.1 len="), 2.01);
  EXPECT_LE(trickle_cost(Mode::Request, target, "GET /ttt"), 2.01);
  EXPECT_LE(trickle_cost(Mode::Request, lines, "GET / 1.1 len="), 2.01);
  EXPECT_LE(trickle_cost(Mode::Request, dropped, "GET / 1.1 len="), 2.01);
  EXPECT_LE(trickle_cost(Mode::Response, reason, "1.1 200 'rrr"), 2.01);
  EXPECT_LE(trickle_cost(Mode::Block, block, "len="), 2.01);
}

}  // namespace
}  // namespace corvale::h1
