/*
 * Compares, hashes and prints the descriptors that name managed types, parameters and delegate
 * signatures. The runtime proxy uses them in its look-up keys and in its error messages.
 */
#include "halvern/mods/RuntimeDescriptors.hpp"

#include <functional>

#include "halvern/native/Errors.hpp"

namespace halvern::relay::server::mods {
namespace {

std::size_t HashOf(const std::optional<std::string>& s) { return s ? std::hash<std::string>{}(*s) : 0; }

// Leaves out Kind and the generic arguments, so it does not recurse; TypeDesc's operator== adds
// both checks itself.
bool ShallowEqual(const TypeDesc& a, const TypeDesc& b) {
  return a.Assembly == b.Assembly && a.Namespace == b.Namespace && a.Name == b.Name &&
         a.IsValueType == b.IsValueType;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Pointer and array descriptors keep their element type as the first generic argument.
const TypeDesc& Element(const TypeDesc& t) {
  if (!t.GenericArgs || t.GenericArgs->empty())
    throw InvalidOperationException("A pointer or array type descriptor has no element type.");
  return t.GenericArgs->front();
}

}  // namespace

bool GenericArgsEqual(const std::optional<std::vector<TypeDesc>>& a,
                      const std::optional<std::vector<TypeDesc>>& b) {
  // An absent list equals only another absent one; absent and empty are different.
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!ShallowEqual((*a)[i], (*b)[i])) return false;
  return true;
}

std::size_t GenericArgsHash(const std::vector<TypeDesc>& args) {
  // Starting from the size and multiplying at each step makes the number and order of arguments
  // count.
  std::size_t h = args.size();
  for (const auto& a : args) h = a.Hash() ^ (h * 397);
  return h;
}

std::string TypeDesc::ToString() const {
  switch (Kind) {
    case 1: {
      std::string out = Namespace ? *Namespace + "." : std::string{};
      out += Name.value_or("");
      if (GenericArgs && !GenericArgs->empty()) {
        std::vector<std::string> parts;
        for (const auto& a : *GenericArgs) parts.push_back(a.ToString());
        out += '<';
        out += Join(parts);
        out += '>';
      }
      return out;
    }
    case 2:
      return Element(*this).ToString() + "*";
    case 3:
      return Element(*this).ToString() + "[]";
    default:
      throw ArgumentOutOfRangeException("Kind", "Unknown type descriptor kind " + std::to_string(Kind) + ".");
  }
}

bool TypeDesc::operator==(const TypeDesc& other) const {
  return Kind == other.Kind && ShallowEqual(*this, other) && GenericArgsEqual(GenericArgs, other.GenericArgs);
}

std::size_t TypeDesc::Hash() const {
  std::size_t h = HashOf(Assembly);
  h = (h * 397) ^ static_cast<std::size_t>(Kind);
  h = (h * 397) ^ HashOf(Namespace);
  h = (h * 397) ^ HashOf(Name);
  h = (h * 397) ^ (IsValueType ? 1u : 0u);
  if (GenericArgs)
    for (const auto& a : *GenericArgs) h = a.Hash() ^ (h * 397);
  return h;
}

// Void has no value of its own: it is the descriptor without any names and with IsValueType at 0.
bool ParamDesc::IsVoid() const noexcept {
  return !Type.Namespace && !Type.Name && !Type.Assembly && Type.IsValueType == 0;
}

std::string ParamDesc::ToString() const {
  if (IsVoid()) return "void";
  switch (Modifier) {
    case ParamModDesc::None:
      return Type.ToString();
    case ParamModDesc::In:
      return "in " + Type.ToString();
    case ParamModDesc::Out:
      return "out " + Type.ToString();
    case ParamModDesc::Ref:
      return "ref " + Type.ToString();
  }
  // Reached only when Modifier holds a value outside the enumeration.
  throw ArgumentOutOfRangeException("modDesc");
}

bool ParamDesc::operator==(const ParamDesc& other) const {
  return Modifier == other.Modifier && ShallowEqual(Type, other.Type);
}

// The result comes first, then a space: a void result, generic argument A.T and an in parameter
// A.B give "void <A.T>(in A.B)". Without generic arguments and parameters it is "void ()".
std::string DelegateTypeDesc::ToString() const {
  std::string out = Result.ToString() + " ";
  if (!GenericArgs.empty()) {
    std::vector<std::string> parts;
    for (const auto& a : GenericArgs) parts.push_back(a.ToString());
    out += '<';
    out += Join(parts);
    out += '>';
  }
  std::vector<std::string> parts;
  for (const auto& p : Params) parts.push_back(p.ToString());
  out += '(';
  out += Join(parts);
  out += ')';
  return out;
}

}  // namespace halvern::relay::server::mods
