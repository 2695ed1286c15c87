#include "engine/http1/tokenizer.h"

#include <atomic>

#include "engine/base/invariant.h"
#include "engine/http1/tokenizer_internal.h"

namespace corvale::h1 {

namespace tok {
namespace scalar {

#define CV_TOK_FN

static inline std::size_t skip_class(const unsigned char* p, std::size_t i, std::size_t len,
                                     uint8_t cls) noexcept {
  while (i + 4 <= len) {
    if (!(kClasses[p[i]] & cls)) return i;
    if (!(kClasses[p[i + 1]] & cls)) return i + 1;
    if (!(kClasses[p[i + 2]] & cls)) return i + 2;
    if (!(kClasses[p[i + 3]] & cls)) return i + 3;
    i += 4;
  }
  while (i < len && (kClasses[p[i]] & cls)) ++i;
  return i;
}
static inline std::size_t skip_tchar(const unsigned char* p, std::size_t i,
                                     std::size_t len) noexcept {
  return skip_class(p, i, len, kClassTchar);
}
static inline std::size_t skip_target(const unsigned char* p, std::size_t i,
                                      std::size_t len) noexcept {
  return skip_class(p, i, len, kClassTarget);
}
static inline std::size_t skip_value(const unsigned char* p, std::size_t i,
                                     std::size_t len) noexcept {
  return skip_class(p, i, len, kClassValue);
}

#include "engine/http1/tokenizer_machine.inc"

#undef CV_TOK_FN

}  // namespace scalar

TokenizeStatus run_scalar(const unsigned char* p, std::size_t len, Machine& s,
                          HeaderSlot* slots) noexcept {
  return scalar::run_machine(p, len, s, slots);
}

}  // namespace tok

namespace {

using tok::RunFn;

// Decided once: the CPU check runs under the thread-safe initialisation of a local static.
RunFn best_impl() noexcept {
  static const RunFn best = tok::cpu_has_avx2()    ? tok::run_avx2
                            : tok::cpu_has_sse42() ? tok::run_sse42
                                                   : tok::run_scalar;
  return best;
}

std::atomic<RunFn> g_impl{nullptr};
std::atomic<bool> g_forced{false};

RunFn current_impl() noexcept {
  RunFn f = g_impl.load(std::memory_order_relaxed);
  if (__builtin_expect(f == nullptr, 0)) {
    f = best_impl();
    g_impl.store(f, std::memory_order_relaxed);
  }
  return f;
}

// Below this many bytes the vector builds have nothing to vectorise (their line reader needs 64
// bytes) and only pay for their set-up, so the scalar build serves, unless a test forced one.
constexpr std::size_t kVectorMinLen = 64;

RunFn impl_for(std::size_t len) noexcept {
  if (len < kVectorMinLen && !g_forced.load(std::memory_order_relaxed)) return tok::run_scalar;
  return current_impl();
}

// Sets up `m` for a pass from the first byte. Only the fields a pass reads before it writes them
// are set: this runs on every call without a state, and clearing the whole machine would cost
// more than tokenizing a small head.
void start(tok::Machine& m, tok::Mode mode, std::size_t slot_count, bool drop_invalid) noexcept {
  m.pos = 0;
  m.slot_count = slot_count;
  m.headers = 0;
  m.tok_start = 0;
  m.name_len = 0;
  m.value_start = 0;
  m.value_end = 0;
  m.mode = static_cast<uint8_t>(mode + 1);
  m.phase = mode == tok::kBlock ? tok::kHdrStart : tok::kLead;
  m.step = 0;
  m.drop_invalid = drop_invalid;
}

// The outcome of a pass that ended with `status`, from what the machine recorded. Every field is
// given, so that no stale or unset machine field leaks into the result.
// Inlined, as tokenize() below, so that each entry point builds only its own mode's fields.
__attribute__((always_inline)) inline HeadResult result_of(TokenizeStatus status,
                                                           const tok::Machine& m,
                                                           tok::Mode mode) noexcept {
  const bool done = status == TokenizeStatus::Complete;
  const bool failed = status == TokenizeStatus::Error;
  const bool req = done && mode == tok::kRequest;
  const bool resp = done && mode == tok::kResponse;
  return HeadResult{
      status,
      failed ? m.error : TokenizeError::Token,
      failed && m.error == TokenizeError::Token ? m.token_site : TokenSite::None,
      done ? m.pos : 0,
      done ? m.headers : 0,
      static_cast<uint8_t>(req || resp ? m.minor : 0),
      req ? m.method : ByteSpan{},
      req ? m.target : ByteSpan{},
      static_cast<uint16_t>(resp ? m.status_code : 0),
      resp ? m.reason : ByteSpan{},
  };
}

TokenizeStatus run_counted(RunFn run, const unsigned char* p, std::size_t len, tok::Machine& m,
                           HeaderSlot* slots, uint64_t& examined) noexcept {
  std::size_t from = m.pos;
  TokenizeStatus st = run(p, len, m, slots);
  examined += m.pos - from;
  return st;
}

// Inlined into each entry point: a small head costs little more than this set-up, so the mode
// is better a constant here.
__attribute__((always_inline)) inline HeadResult tokenize(tok::Mode mode, std::string_view buf,
                                                          HeaderSlot* slots,
                                                          std::size_t slot_count,
                                                          bool drop_invalid,
                                                          ScanState* state) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  const std::size_t len = buf.size();
  RunFn run = impl_for(len);
  if (state == nullptr) {
    tok::Machine m;
    start(m, mode, slot_count, drop_invalid);
    return result_of(run(p, len, m, slots), m, mode);
  }

  tok::Machine& m = state->machine;
  if (m.mode != mode + 1 || m.slot_count != slot_count || m.drop_invalid != drop_invalid ||
      len < m.pos) {
    m = tok::Machine{};
    start(m, mode, slot_count, drop_invalid);
  }

  if (m.phase == tok::kFailed) return result_of(TokenizeStatus::Error, m, mode);
  // A pass that starts at the first byte fills the slots itself; a resumed pass only validates
  // (the slots of earlier calls are gone), so a head that completes in it is read once more
  // from the start, which costs its length once per head.
  if (m.phase != tok::kDone) {
    const bool from_start = m.pos == 0;
    TokenizeStatus st = run_counted(run, p, len, m, from_start ? slots : nullptr,
                                    state->examined);
    if (st != TokenizeStatus::Complete || from_start) return result_of(st, m, mode);
  }
  tok::Machine fresh;
  start(fresh, mode, slot_count, drop_invalid);
  TokenizeStatus st = run_counted(run, p, len, fresh, slots, state->examined);
  CV_ASSERT(st == TokenizeStatus::Complete && fresh.pos == m.pos,
            "a resumed head reads the same from the start");
  return result_of(st, fresh, mode);
}

}  // namespace

std::string_view tokenize_error_text(TokenizeError e) noexcept {
  switch (e) {
    case TokenizeError::HeaderName: return "invalid header name";
    case TokenizeError::HeaderValue: return "invalid header value";
    case TokenizeError::NewLine: return "invalid new line";
    case TokenizeError::Status: return "invalid response status";
    case TokenizeError::Token: return "invalid token";
    case TokenizeError::TooManyHeaders: return "too many headers";
    case TokenizeError::Version: return "invalid HTTP version";
  }
  CV_UNREACHABLE("unknown tokenizer error");
}

HeadResult tokenize_request(std::string_view buf, HeaderSlot* slots, std::size_t slot_count,
                            bool drop_invalid, ScanState* state) noexcept {
  return tokenize(tok::kRequest, buf, slots, slot_count, drop_invalid, state);
}

HeadResult tokenize_response(std::string_view buf, HeaderSlot* slots, std::size_t slot_count,
                             bool drop_invalid, ScanState* state) noexcept {
  return tokenize(tok::kResponse, buf, slots, slot_count, drop_invalid, state);
}

HeadResult tokenize_header_block(std::string_view buf, HeaderSlot* slots,
                                 std::size_t slot_count, bool drop_invalid,
                                 ScanState* state) noexcept {
  return tokenize(tok::kBlock, buf, slots, slot_count, drop_invalid, state);
}

bool tokenizer_force_impl_for_test(TokenizerImpl impl) noexcept {
  RunFn f = nullptr;
  switch (impl) {
    case TokenizerImpl::Auto: f = best_impl(); break;
    case TokenizerImpl::Scalar: f = tok::run_scalar; break;
    case TokenizerImpl::Sse42:
      if (!tok::cpu_has_sse42()) return false;
      f = tok::run_sse42;
      break;
    case TokenizerImpl::Avx2:
      if (!tok::cpu_has_avx2()) return false;
      f = tok::run_avx2;
      break;
  }
  g_impl.store(f, std::memory_order_relaxed);
  g_forced.store(impl != TokenizerImpl::Auto, std::memory_order_relaxed);
  return true;
}

TokenizerImpl tokenizer_active_impl_for_test() noexcept {
  RunFn f = current_impl();
  if (f == tok::run_avx2) return TokenizerImpl::Avx2;
  if (f == tok::run_sse42) return TokenizerImpl::Sse42;
  return TokenizerImpl::Scalar;
}

uint64_t tokenizer_bytes_examined_for_test(const ScanState& state) noexcept {
  return state.examined;
}

}  // namespace corvale::h1
