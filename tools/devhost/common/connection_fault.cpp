#include "devhost/common/connection_fault.h"

namespace devhost {

std::string connectionFault(const base::Error& err) {
  if (err.is(base::ErrEOF) || err.is(base::ErrUnexpectedEOF)) return "it closed the connection";
  if (err.is(base::ErrDeadline)) return "it did not answer in time";
  if (const int code = err.errnoCode(); code != 0) return base::errnoText(code);
  return "the connection failed";
}

}  // namespace devhost
