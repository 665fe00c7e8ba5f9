#include "BodyPlace.hpp"

#include <utility>

#include "halvern/web/http/ClientAddress.hpp"

namespace halvern::relay::web::detail {

ConnectionBodies::ConnectionBodies(CallerLedgers b, std::string_view client)
    : budgets(std::move(b)),
      memory_share(budgets.memory ? budgets.memory->NewConnection() : nullptr),
      upload_share(budgets.uploads ? budgets.uploads->NewConnection() : nullptr),
      address_key(ClientAddressKey(client)),
      remote(client),
      seat(std::make_shared<const AnswerSeat>(
          AnswerSeat{budgets.descriptors, budgets.uploads,
                     budgets.descriptors ? budgets.descriptors->NewConnection() : nullptr, upload_share,
                     address_key, remote})) {}

namespace {

// Charges `reservation` and takes what an upload promised: 0 admitted,
// else the verdict's answer. Where uploads can be closed for room, the
// head's own shares take it first, past the whole budget if they must, and
// only then is the whole budget's room made (`UploadsInFlight::MakeRoom`),
// so that the room others give for this head is its own, never taken by
// another head meanwhile; none made, it gives back what it took.
BodyAdmission ReserveUpload(const BodyAdmission& admission, ConnectionBodies& connection,
                            std::uint64_t declared, std::uint64_t promised,
                            CallerLedger::Reservation& reservation) {
  auto& budget = *connection.budgets.uploads;
  const auto& in_flight = connection.budgets.in_flight;
  const auto within = in_flight ? CallerLedger::Within::OwnShares : CallerLedger::Within::Budget;
  const auto verdict =
      budget.Admit(reservation, connection.upload_share, connection.address_key, BudgetCaller(admission),
                   declared, admission.body_limit, connection.remote, within);
  if (verdict != CallerLedger::Verdict::Admitted) return BudgetAnswer(verdict);
  if (!budget.Reserve(reservation, promised, connection.remote, within)) {
    reservation.Release();
    return RetryBodyLater();
  }
  // Again while it takes someone: a replacement's charge meanwhile may
  // have taken the budget past its bytes once more.
  while (in_flight && budget.Held() > budget.Capacity() && in_flight->MakeRoom(0) > 0) {
  }
  if (budget.Held() > budget.Capacity()) {
    budget.Refuse(reservation, connection.remote);
    return RetryBodyLater();
  }
  return {};
}

}  // namespace

void PlaceBody(BodyAdmission& admission, ConnectionBodies& connection, std::uint64_t declared, BodyHold& hold,
               const logging::Logger& logger, logging::LogRateLimiter& limiter,
               std::function<void()> close_for_room) {
  hold.Release();
  const bool upload = admission.upload;
  const auto& budget = upload ? connection.budgets.uploads : connection.budgets.memory;
  const auto& share = upload ? connection.upload_share : connection.memory_share;
  // Too large is told first, as it is whoever asks.
  if (declared > admission.body_limit || (budget && declared > budget->Capacity())) {
    admission = {0, 413, {}};
    return;
  }
  if (admission.status != 0) return;
  if (!upload) {
    if (!budget) return;
    const auto verdict = budget->Admit(hold.memory, share, connection.address_key, BudgetCaller(admission),
                                       declared, admission.body_limit, connection.remote);
    if (verdict != CallerLedger::Verdict::Admitted) admission = BudgetAnswer(verdict);
    return;
  }
  // An upload takes what it promised at once: it is written as it comes,
  // with nothing left to refuse it for part-way.
  const std::uint64_t promised = declared > 0 ? declared : admission.body_limit;
  auto& reservation = hold.disk;
  if (budget)
    if (auto refused = ReserveUpload(admission, connection, declared, promised, reservation);
        refused.status) {
      admission = std::move(refused);
      return;
    }
  // Its file is a descriptor of the caller's, as its answers' files are.
  if (const auto& descriptors = connection.budgets.descriptors;
      descriptors &&
      !descriptors->TakePlace(hold.descriptor, connection.seat->descriptor_share, connection.address_key,
                              {admission.account, admission.verified, false}, connection.remote)) {
    hold.Release();
    admission = RetryBodyLater();
    return;
  }
  std::error_code ec;
  if (!admission.upload_file.empty()) hold.file = UploadFile::Create(admission.upload_file, promised, ec);
  if (!hold.file) {
    hold.descriptor.Release();
    reservation.Release();
    // No room on the disk or no descriptor to be had: come back later.
    const bool full = ec == std::errc::no_space_on_device || ec == std::errc::too_many_files_open ||
                      ec == std::errc::too_many_files_open_in_system;
    static constexpr std::string_view kNoFile =
        "Could not make the file for an upload of {Bytes} bytes from {Address} beside '{File}' ({Error}); "
        "answered {Status}";
    logging::WriteLimited(limiter, std::hash<std::string>{}(connection.address_key), logger,
                          full ? logging::LogLevel::Warning : logging::LogLevel::Error, nullptr, kNoFile,
                          static_cast<std::int64_t>(promised), connection.remote,
                          admission.upload_file.string(), ec ? ec.message() : std::string("no file named"),
                          static_cast<std::int64_t>(full ? 503 : 500));
    admission = full ? RetryBodyLater() : BodyAdmission{0, 500, {}};
    return;
  }
  if (budget && connection.budgets.in_flight)
    hold.upload = connection.budgets.in_flight->Add(std::move(reservation), promised,
                                                    std::move(close_for_room), connection.remote);
}

BodyAdmission AdmitHead(IHttpApplication& app, HttpContext& context, std::uint64_t server_limit,
                        ConnectionBodies& connection, std::uint64_t declared, BodyHold& hold,
                        const logging::Logger& logger, logging::LogRateLimiter& limiter,
                        std::function<void()> close_for_room) {
  BodyAdmission admission;
  try {
    admission = app.AdmitBody(context, server_limit);
    PlaceBody(admission, connection, declared, hold, logger, limiter, std::move(close_for_room));
  } catch (const std::exception& e) {
    logging::WriteLimited(limiter, std::hash<std::string>{}(connection.remote), logger,
                          logging::LogLevel::Error, &e, "Failed to admit a request body");
    hold.Release();
    admission = BodyAdmission{0, 500, {}};
  }
  if (admission.status != 0) app.AddAnswerFields(context.Request(), admission.fields);
  return admission;
}

BodyAdmission StoreUpload(BodyHold& hold, std::string_view bytes, std::string_view remote,
                          std::uint64_t source, const logging::Logger& logger,
                          logging::LogRateLimiter& limiter) {
  if (hold.upload && hold.upload->TakenForRoom()) return RetryBodyLater();
  if (!hold.file) return {0, 500, {}};
  auto& file = *hold.file;
  if (bytes.size() > file.Room() - file.Size()) return {0, 413, {}};
  if (file.Write(bytes)) {
    if (hold.upload) hold.upload->Progress(file.Size());
    return {};
  }
  constexpr std::string_view kFailed = "Could not write an upload from {Address} to '{File}'; answered 500";
  logging::WriteLimited(limiter, source, logger, logging::LogLevel::Error, nullptr, kFailed,
                        remote.empty() ? std::string_view("unknown") : remote, file.Path().string());
  return {0, 500, {}};
}

}  // namespace halvern::relay::web::detail
