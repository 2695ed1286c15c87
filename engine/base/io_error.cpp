/*
 * Maps an I/O error kind to fixed text by using its enum value as a table index.
 */
#include "engine/base/io_error.h"

namespace corvale {

namespace {
struct KindText {
  std::string_view name;
  std::string_view description;
};
// Rows must follow the order of IoKind: BrokenPipe has value 8 and reads row 8. A kind inserted in
// the enum alone would shift the text of those after it.
constexpr KindText kKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
};
}  // namespace

// The index is not checked, so k must be a declared enumerator.
std::string_view io_kind_name(IoKind k) noexcept { return kKinds[static_cast<int>(k)].name; }
std::string_view io_kind_description(IoKind k) noexcept {
  return kKinds[static_cast<int>(k)].description;
}

}  // namespace corvale
