#pragma once
// The one-operation job interfaces of the world API. The template arguments
// are the parameter types of Execute exactly as passed, for example
// IJob<transport::NetDataReader&> for the apply jobs and
// IJob<EntityStore&, const QueryFilter&, std::optional<Entity>, transport::NetDataWriter&>
// for the snapshot writers. Callers hold jobs only through these interfaces.
namespace halvern::api::ecs::jobs {

template <class... TArgs>
class IJob {
 public:
  virtual ~IJob() = default;
  virtual void Execute(TArgs... args) = 0;
};

}  // namespace halvern::api::ecs::jobs
