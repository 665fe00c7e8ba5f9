#pragma once
// The server's persistent identity: a GUID kept in "<data folder>/serverlist-uuid".
// Read once at start-up; the value is then immutable (any thread).
// A file holding any usual GUID form is used as it is; otherwise a new id is
// written (lower case, 36 characters, no line end) through a temporary file
// created with mode 0600 and renamed into place. Any failure gives a random
// id for this run only. The id is never logged.
#include <filesystem>

#include "halvern/native/Guid.hpp"

namespace halvern::relay::server::masterapi::client {

class ServerIdentity {
 public:
  explicit ServerIdentity(native::Guid id) : id_(id) {}
  // Creates the folder when missing, then reads or writes the identity file.
  static ServerIdentity LoadOrCreate(const std::filesystem::path& data_folder);

  const native::Guid& Id() const noexcept { return id_; }

 private:
  native::Guid id_;
};

}  // namespace halvern::relay::server::masterapi::client
