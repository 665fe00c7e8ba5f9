#pragma once
// The administrator accounts (table Users). One instance per request, over the
// request's unit of work; one statement per operation. Subject ids are the
// 36-character lowercase GUID texts; account ids are the Id column.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/web/data/DbValue.hpp"
#include "halvern/web/data/GuidListWriter.hpp"
#include "halvern/web/data/UnitOfWork.hpp"

namespace halvern::relay::web {

struct UserEntity {
  std::int64_t Id = 0;
  std::string SubjectId;
  std::string Username;
  std::optional<std::string> AvatarUrl;
  bool IsActive = true;
  bool IsSuperuser = false;
  std::string SecurityStamp;
  UtcDateTime CreatedAt{};
  UtcDateTime LastLoginAt{};  // ZeroDateTime() before the first sign-in
  bool operator==(const UserEntity&) const = default;
};

class IUserRepository {
 public:
  virtual ~IUserRepository() = default;
  virtual std::vector<UserEntity> GetAll() = 0;  // by Id ascending
  virtual std::optional<UserEntity> GetById(std::int64_t id) = 0;
  virtual std::optional<UserEntity> GetBySubjectId(std::string_view subject_id) = 0;
  // An account that signs in now; the new Id.
  virtual std::int64_t Insert(std::string_view subject_id, std::string_view username,
                              const std::optional<std::string>& avatar_url, bool is_superuser) = 0;
  // An account for someone who has not signed in yet (LastLoginAt the zero date-time).
  virtual std::int64_t InsertPlaceholder(std::string_view subject_id, std::string_view username,
                                         const std::optional<std::string>& avatar_url) = 0;
  virtual void UpdateLogin(std::string_view subject_id, std::string_view username,
                           const std::optional<std::string>& avatar_url) = 0;
  virtual std::optional<std::string> GetSecurityStamp(std::int64_t id) = 0;
  virtual void UpdateSecurityStamp(std::int64_t id) = 0;
  virtual void UpdateSuperuser(std::int64_t id, bool is_superuser) = 0;
  // Never deletes a superuser; true when a row was deleted.
  virtual bool Delete(std::int64_t id) = 0;
  // Of the given subject ids, those whose account is a superuser or holds "users.manage".
  virtual TextSet GetAdminSubjectIds(std::span<const std::string> subject_ids) = 0;
  // Keeps the reads that follow on this unit of work (through any of its
  // repositories) in one read transaction while the scope lives.
  [[nodiscard]] virtual ReadScope ReadTogether() = 0;
};

class UserRepository final : public IUserRepository {
 public:
  explicit UserRepository(IUnitOfWork& unit_of_work) : uow_(unit_of_work) {}
  std::vector<UserEntity> GetAll() override;
  std::optional<UserEntity> GetById(std::int64_t id) override;
  std::optional<UserEntity> GetBySubjectId(std::string_view subject_id) override;
  std::int64_t Insert(std::string_view subject_id, std::string_view username,
                      const std::optional<std::string>& avatar_url, bool is_superuser) override;
  std::int64_t InsertPlaceholder(std::string_view subject_id, std::string_view username,
                                 const std::optional<std::string>& avatar_url) override;
  void UpdateLogin(std::string_view subject_id, std::string_view username,
                   const std::optional<std::string>& avatar_url) override;
  std::optional<std::string> GetSecurityStamp(std::int64_t id) override;
  void UpdateSecurityStamp(std::int64_t id) override;
  void UpdateSuperuser(std::int64_t id, bool is_superuser) override;
  bool Delete(std::int64_t id) override;
  TextSet GetAdminSubjectIds(std::span<const std::string> subject_ids) override;
  ReadScope ReadTogether() override { return ReadScope(uow_); }

 private:
  IUnitOfWork& uow_;
};

}  // namespace halvern::relay::web
