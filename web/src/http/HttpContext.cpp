#include "halvern/web/http/HttpContext.hpp"

#include <algorithm>

#include "halvern/web/http/WebServices.hpp"
#include "halvern/web/routing/RoutePattern.hpp"

namespace halvern::relay::web {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (EqualsIgnoreCase(n, name)) out.emplace_back(v);
  return out;
}

void HttpHeaders::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Append(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

QueryString QueryString::Parse(std::string_view raw) {
  QueryString q;
  if (!raw.empty() && raw.front() == '?') raw.remove_prefix(1);
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto decode = [](std::string_view t) {
      std::string plus(t);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      std::string out;
      if (!PercentDecode(plus, out)) return plus;  // a broken escape stays as written
      return out;
    };
    q.pairs.emplace_back(decode(key), decode(value));
  }
  return q;
}

std::vector<std::string_view> QueryString::GetAll(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs)
    if (EqualsIgnoreCase(k, key)) out.emplace_back(v);
  return out;
}

std::uint64_t AbortSignal::OnAbort(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!aborted_.load(std::memory_order_acquire)) {
      callbacks_.emplace_back(++next_, std::move(callback));
      return next_;
    }
  }
  callback();
  return 0;
}

void AbortSignal::Remove(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [&](const auto& c) { return c.first == token; });
}

void AbortSignal::Abort() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mutex_);
    if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
    run.swap(callbacks_);
  }
  for (auto& [id, cb] : run) cb();
}

const Claim* ClaimsPrincipal::FindFirst(std::string_view type) const {
  for (const auto& identity : identities)
    for (const auto& claim : identity.claims)
      if (claim.type == type) return &claim;
  return nullptr;
}

bool ClaimsPrincipal::IsAuthenticated() const {
  return std::any_of(identities.begin(), identities.end(), [](const auto& i) { return i.IsAuthenticated(); });
}

HttpContext::HttpContext(HttpRequest request, std::shared_ptr<RequestServices> services)
    : request_(std::move(request)),
      services_(std::move(services)),
      aborted_(std::make_shared<AbortSignal>()) {}

HttpContext::~HttpContext() = default;

void HttpContext::EndServicesScope() noexcept {
  if (services_) services_->EndScope();
}

std::optional<std::string_view> HttpContext::RouteValue(std::string_view name) const {
  for (const auto& [n, v] : route_values_)
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace halvern::relay::web
