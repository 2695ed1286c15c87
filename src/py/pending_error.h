// Errors on their way to Python.
//
// An operation that fails while it holds locks records a `PendingError` and returns; the method's
// outer layer raises it once every lock is released. A recipe holds the exception type (as a
// getter, so that the type is looked up only when needed) and plain argument values; the
// exception object is created only by `raise()`. An existing exception (one the interpreter
// raised during a conversion) is carried as the object itself and re-raised unchanged.
// Dropping a PendingError creates nothing and releases what it holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "engine/base/alloc.h"
#include "src/py/python.h"

namespace corvale::py {

// Returns a borrowed exception type, or null with an exception set.
using TypeGetter = PyObject* (*)();

// One argument of a recipe.
class ErrArg {
 public:
  static ErrArg str(std::string_view s) noexcept;
  static ErrArg i64(int64_t v) noexcept;
  static ErrArg u64(uint64_t v) noexcept;
  static ErrArg none() noexcept;
  static ErrArg opt_u64(std::optional<uint64_t> v) noexcept { return v ? u64(*v) : none(); }

  // A new Python object for the value, or null with MemoryError set.
  PyObject* to_py() const noexcept;

 private:
  enum class K : uint8_t { Str, I64, U64, None };
  K k_ = K::None;
  String s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
};

class PendingError {
 public:
  PendingError() noexcept = default;
  PendingError(PendingError&& o) noexcept;
  PendingError& operator=(PendingError&& o) noexcept;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError();

  // A recipe: `type` instantiated with the arguments as its args tuple.
  static PendingError make(TypeGetter type, std::initializer_list<ErrArg> args) noexcept;
  // The exception currently raised in this thread (which must be set), taken over.
  static PendingError fetch() noexcept;

  static PendingError value_error(std::string_view text) noexcept;
  static PendingError type_error(std::string_view text) noexcept;
  static PendingError key_error(std::string_view key) noexcept;
  static PendingError overflow_error(std::string_view text) noexcept;
  static PendingError runtime_error(std::string_view text) noexcept;

  bool empty() const noexcept { return kind_ == Kind::None; }

  // Sets the Python error and returns null (for `return err.raise();`). The recipe's type
  // getter failing raises its error instead; a type that is not an exception class raises
  // TypeError "exceptions must derive from BaseException"; a failure to build the arguments
  // raises MemoryError.
  PyObject* raise() noexcept;
  int raise_int() noexcept {
    raise();
    return -1;
  }

 private:
  enum class Kind : uint8_t { None, Recipe, Existing };
  static constexpr int kMaxArgs = 3;

  Kind kind_ = Kind::None;
  TypeGetter type_ = nullptr;
  ErrArg args_[kMaxArgs];
  int nargs_ = 0;
  PyObject* existing_ = nullptr;
};

}  // namespace corvale::py
