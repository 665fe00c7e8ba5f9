/*
 * Carries out a ban: it records the ban in state_, logs a banner and then calls kick_all_ if one
 * was given. Reason and appeal link are both optional, and blank text counts as missing in the
 * banner.
 */
#include "halvern/server/telemetry/ServerBanHandler.hpp"

#include <algorithm>
#include <cctype>

namespace halvern::relay::server {

namespace {
bool PresentAndNotBlank(const std::optional<std::string>& text) {
  return text && std::any_of(text->begin(), text->end(), [](unsigned char c) { return !std::isspace(c); });
}
}  // namespace

ServerBanHandler::ServerBanHandler(ServerBanState& state, std::function<void()> kick_all,
                                   logging::Logger logger)
    : state_(state), kick_all_(std::move(kick_all)), logger_(std::move(logger)) {}

// The placeholders stay in the text for the logger to fill, so Apply must pass the values in this
// order, reason before link.
std::string ServerBanHandler::BannerTemplate(bool with_reason, bool with_appeal) {
  const std::string rule(62, '=');
  std::string text =
      "\n" + rule + "\n  This server has been banned by Halvern and is refusing all players.\n";
  if (with_reason) text += "  Reason: {Reason}\n";
  if (with_appeal) text += "  Appeal the ban at {Url}\n";
  text += rule;
  return text;
}

void ServerBanHandler::Apply(std::optional<std::string> appeal_url, std::optional<std::string> reason) {
  const bool with_reason = PresentAndNotBlank(reason);
  const bool with_appeal = PresentAndNotBlank(appeal_url);
  // Recorded before the kick, so code that checks state_ while players are dropped already finds
  // the ban.
  state_.Set(ServerBan{appeal_url, reason});
  const std::string banner = BannerTemplate(with_reason, with_appeal);
  if (with_reason && with_appeal)
    logger_.Error(banner, *reason, *appeal_url);
  else if (with_reason)
    logger_.Error(banner, *reason);
  else if (with_appeal)
    logger_.Error(banner, *appeal_url);
  else
    logger_.Error(banner);
  if (kick_all_) kick_all_();
}

}  // namespace halvern::relay::server
