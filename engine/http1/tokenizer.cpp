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

HeadResult run_scalar(const unsigned char* p, std::size_t len, ScanState& s,
                      HeaderSlot* slots) noexcept {
  return scalar::run_machine(p, len, s, slots);
}

}  // namespace tok

namespace {

using tok::RunFn;

RunFn best_impl() noexcept {
  if (tok::cpu_has_avx2()) return tok::run_avx2;
  if (tok::cpu_has_sse42()) return tok::run_sse42;
  return tok::run_scalar;
}

std::atomic<RunFn> g_impl{nullptr};
thread_local uint64_t t_examined = 0;

RunFn current_impl() noexcept {
  RunFn f = g_impl.load(std::memory_order_relaxed);
  if (__builtin_expect(f == nullptr, 0)) {
    f = best_impl();
    g_impl.store(f, std::memory_order_relaxed);
  }
  return f;
}

void bind(ScanState& s, tok::Mode mode, std::size_t slot_count, bool drop_invalid) noexcept {
  s.reset();
  s.mode = static_cast<uint8_t>(mode + 1);
  s.slot_count = slot_count;
  s.drop_invalid = drop_invalid;
  s.phase = mode == tok::kBlock ? tok::kHdrStart : tok::kLead;
}

HeadResult run_counted(RunFn run, const unsigned char* p, std::size_t len, ScanState& s,
                       HeaderSlot* slots) noexcept {
  std::size_t from = s.pos;
  HeadResult r = run(p, len, s, slots);
  t_examined += s.pos - from;
  return r;
}

HeadResult tokenize(tok::Mode mode, std::string_view buf, HeaderSlot* slots,
                    std::size_t slot_count, bool drop_invalid, ScanState* state) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  const std::size_t len = buf.size();
  RunFn run = current_impl();
  if (state == nullptr) {
    ScanState s;
    bind(s, mode, slot_count, drop_invalid);
    return run_counted(run, p, len, s, slots);
  }

  ScanState& s = *state;
  if (s.mode != mode + 1 || s.slot_count != slot_count || s.drop_invalid != drop_invalid ||
      len < s.pos)
    bind(s, mode, slot_count, drop_invalid);

  if (s.phase == tok::kFailed) {
    HeadResult r;
    r.status = TokenizeStatus::Error;
    r.error = s.error;
    r.token_site = s.token_site;
    return r;
  }
  // A pass that starts at the first byte fills the slots itself; a resumed pass only validates
  // (the slots of earlier calls are gone), so a head that completes in it is read once more
  // from the start, which costs its length once per head.
  if (s.phase != tok::kDone && s.pos == 0) return run_counted(run, p, len, s, slots);
  if (s.phase != tok::kDone) {
    HeadResult r = run_counted(run, p, len, s, nullptr);
    if (!r.complete()) return r;
  }
  ScanState fresh;
  bind(fresh, mode, slot_count, drop_invalid);
  HeadResult r = run_counted(run, p, len, fresh, slots);
  CV_ASSERT(r.complete() && r.head_len == s.pos, "a resumed head reads the same from the start");
  return r;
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
  return true;
}

TokenizerImpl tokenizer_active_impl_for_test() noexcept {
  RunFn f = current_impl();
  if (f == tok::run_avx2) return TokenizerImpl::Avx2;
  if (f == tok::run_sse42) return TokenizerImpl::Sse42;
  return TokenizerImpl::Scalar;
}

uint64_t tokenizer_bytes_examined_for_test() noexcept { return t_examined; }

}  // namespace corvale::h1
