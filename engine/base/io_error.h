// I/O error kinds and error cause chains shared by the protocol engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"

namespace corvale {

enum class IoKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name in CamelCase ("UnexpectedEof", "InvalidData", ...).
std::string_view io_kind_name(IoKind k) noexcept;
// The standard description of the kind ("broken pipe", "unexpected end of file", ...).
std::string_view io_kind_description(IoKind k) noexcept;

// One link of an error's cause chain: its display text, whether it is an I/O error (and of which
// kind), and its own cause.
struct ErrorCause : HeapObject {
  String text;
  std::optional<IoKind> io;
  ErrorCause* cause = nullptr;  // owned

  ErrorCause(std::string_view t, std::optional<IoKind> k) : text(t), io(k) {}
  ~ErrorCause() { delete cause; }
  ErrorCause(const ErrorCause&) = delete;
  ErrorCause& operator=(const ErrorCause&) = delete;
};

}  // namespace corvale
