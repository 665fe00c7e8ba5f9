#pragma once
// Reading, writing and failure capture of the master API models under the
// client's options, shared by the model tests.
#include <ostream>
#include <string>
#include <string_view>

#include "halvern/masterapi/MasterApiJson.hpp"
#include "halvern/masterapi/MasterApiModels.hpp"

namespace halvern::relay::server::masterapi::model::testing {

inline const json::RecordOptions& Options() { return client::MasterApiJsonOptions(); }

template <class R>
R Read(std::string_view text) {
  return json::Deserialize<R>(text, Options());
}
template <class R>
std::string Write(const R& r) {
  return json::Serialize(r, Options());
}

// The kind, argument name and bare message of a failure.
struct Failure {
  std::string kind;
  std::string arg;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << f.kind << "(" << f.arg << "): " << f.message;
  }
};

template <class F>
Failure Capture(F&& body) {
  try {
    body();
  } catch (const ArgumentNullException& e) {
    return {"null", e.ParamName(), e.BareMessage()};
  } catch (const ArgumentException& e) {
    return {"required", e.ParamName(), e.BareMessage()};
  } catch (const FormatException&) {
    return {"format", "", ""};
  } catch (const InvalidOperationException&) {
    return {"invalid", "", ""};
  } catch (const NotSupportedException&) {
    return {"unsupported", "", ""};
  } catch (const NotImplementedException& e) {
    return {"unhandled", "", e.what()};
  } catch (const json::JsonException&) {
    return {"json", "", ""};
  }
  return {"none", "", ""};
}

template <class R>
Failure ReadFailure(std::string_view text) {
  return Capture([&] { Read<R>(text); });
}

// What a failed write left in the writer comes back in `written`.
template <class R>
Failure WriteFailure(const R& r, std::string* written = nullptr) {
  json::JsonWriter writer;
  const Failure f = Capture([&] { json::WriteValue(writer, r, Options()); });
  if (written) *written = writer.Text();
  return f;
}

inline Failure Required(std::string arg, std::string_view record) {
  return {"required", std::move(arg), "Property is required for class " + std::string(record) + "."};
}
inline Failure NotNull(std::string arg, std::string_view record) {
  return {"null", std::move(arg), "Property is not nullable for class " + std::string(record) + "."};
}
inline Failure WriteNull(std::string property, std::string_view record) {
  return {"null", std::move(property), "Property is required for class " + std::string(record) + "."};
}
inline Failure Unhandled(long long value) {
  return {"unhandled", "", "Value could not be handled: '" + std::to_string(value) + "'"};
}
inline const Failure kJson{"json", "", ""};
inline const Failure kFormat{"format", "", ""};
inline const Failure kWrongToken{"invalid", "", ""};
inline const Failure kUnsupported{"unsupported", "", ""};
inline const Failure kNone{"none", "", ""};

}  // namespace halvern::relay::server::masterapi::model::testing
