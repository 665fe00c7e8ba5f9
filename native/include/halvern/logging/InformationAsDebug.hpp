#pragma once
// While one lives, the Information lines of the thread that made it are
// written at Debug: a bulk step (a start restoring every saved scope) logs
// its own summary, not one line per item. Warnings and above are untouched.
// Nests; it belongs to the thread that made it (a thread-local count read by
// the logger when it writes an event).
namespace halvern::logging {

class InformationAsDebug {
 public:
  InformationAsDebug() noexcept;
  ~InformationAsDebug();
  InformationAsDebug(const InformationAsDebug&) = delete;
  InformationAsDebug& operator=(const InformationAsDebug&) = delete;
};

}  // namespace halvern::logging
