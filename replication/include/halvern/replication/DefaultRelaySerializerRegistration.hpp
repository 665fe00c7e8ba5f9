#pragma once
// The built-in value types of the relay serializer, codes 255 down to 231:
//   255 RelayDictionary        247 double                 239 vector<bool>
//   254 PlayerId               246 std::string            238 vector<int16_t>
//   253 uint8_t                245 bool                   237 vector<uint16_t>
//   252 int16_t                244 vector<uint8_t>        236 vector<uint32_t>
//   251 uint16_t               243 vector<int32_t>        235 vector<int64_t>
//   250 int32_t                242 Vector3                234 vector<uint64_t>
//   249 int64_t                241 Vector2                233 vector<float>
//   248 float                  240 Vector4                232 vector<double>
//                                                         231 vector<std::string>
// Arrays use the byte buffers' array form (16-bit count, raw elements).
#include "halvern/replication/RelaySerializer.hpp"

namespace halvern::api::multiplayer {

class DefaultRelaySerializerRegistration final : public IRelaySerializerRegistration {
 public:
  void Register(RelaySerializer& serializer) override;
};

}  // namespace halvern::api::multiplayer
