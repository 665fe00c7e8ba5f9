/*
 * Holds the state of one request and its response, and lets a finished context be used again
 * without giving up its small buffers. Recycle first makes sure nobody else still holds the
 * context's services or abort signal, then clears request, response, user and route values. The
 * Clear methods keep storage up to fixed bounds, so one large request does not pin its memory for
 * later ones. Header, query and route lookups share one case-insensitive comparison; claim types
 * are compared exactly.
 */
#include "halvern/web/http/HttpContext.hpp"

#include <algorithm>

#include "halvern/web/http/PercentDecode.hpp"
#include "halvern/web/http/WebServices.hpp"

namespace halvern::relay::web {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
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

namespace {
// What a cleared field may keep for reuse: a few fields of common sizes.
constexpr std::size_t kKeptFields = 24;
constexpr std::size_t kKeptFieldBytes = 256;
// A body a recycled request or response may keep the storage of.
constexpr std::size_t kKeptBodyBytes = 16 * 1024;
// A target or path, and the query pairs, likewise.
constexpr std::size_t kKeptTargetBytes = 1024;
constexpr std::size_t kKeptQueryPairs = 16;

// clear() keeps a string's capacity, so storage above the bound is given up by swapping with an
// empty string. The test is on capacity, not length: a short text in a once large buffer is freed
// too.
void ClearKeepingSmall(std::string& text, std::size_t kept = kKeptBodyBytes) noexcept {
  if (text.capacity() > kept)
    std::string().swap(text);
  else
    text.clear();
}
}  // namespace

void HttpRequest::Clear() noexcept {
  method.clear();
  ClearKeepingSmall(target, kKeptTargetBytes);
  ClearKeepingSmall(path, kKeptTargetBytes);
  ClearKeepingSmall(raw_path, kKeptTargetBytes);
  if (query.pairs.capacity() > kKeptQueryPairs)
    decltype(query.pairs)().swap(query.pairs);
  else
    query.pairs.clear();
  headers.Clear();
  ClearKeepingSmall(body);
  body_file.reset();
  has_body = false;
  remote_address.clear();
  seat.reset();
  answer.reset();
}

void HttpResponse::Clear() noexcept {
  status = 200;
  headers.Clear();
  ClearKeepingSmall(body);
  file.reset();
  stream = nullptr;
  run_again = nullptr;
  started = false;
}

// The first match wins. The view points into the stored field, so it must not be used after the
// headers change.
std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : Fields())
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : Fields())
    if (EqualsIgnoreCase(n, name)) out.emplace_back(v);
  return out;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Append(name, value);
}

// Slots past `size_` are leftovers of removed or cleared fields; assigning into one reuses its
// strings' storage, and the vector grows only when none is left.
void HttpHeaders::Append(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  auto& field = fields_[size_++];
  field.first.assign(name);
  field.second.assign(value);
}

void HttpHeaders::Remove(std::string_view name) {
  // Removed fields move behind the live ones, keeping order and storage.
  std::size_t kept = 0;
  // Removing X from A, X, B, X swaps B into slot 1, giving A, B, X, X with `size_` 2; the next
  // Append overwrites slot 2.
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualsIgnoreCase(fields_[i].first, name)) continue;
    if (kept != i) fields_[kept].swap(fields_[i]);
    ++kept;
  }
  size_ = kept;
}

void HttpHeaders::Clear() noexcept {
  size_ = 0;
  if (fields_.size() > kKeptFields) {
    // The storage of a request of many fields goes; a few are kept.
    fields_.resize(kKeptFields);
    fields_.shrink_to_fit();
  }
  // Goes over the spare slots as well as the live ones, as either may hold an oversized string.
  for (auto& [n, v] : fields_) {
    if (n.capacity() > kKeptFieldBytes) std::string().swap(n);
    if (v.capacity() > kKeptFieldBytes) std::string().swap(v);
  }
}

// Splits before decoding, so an escaped & or = stays inside its key or value. "?a=1&&b=x+y&c"
// gives (a, "1"), (b, "x y") and (c, ""); "a=b=c" splits at the first = only.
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
      // Must come before the percent decoding, otherwise a plus sign sent as %2B would turn into a
      // space as well.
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

// Returns a token for Remove, or 0 when the signal had already aborted and the callback ran here,
// on the caller's thread. Testing the flag under the mutex that Abort holds while taking the list
// means a callback is either stored in time or run at once, never lost.
std::uint64_t AbortSignal::OnAbort(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!aborted_.load(std::memory_order_acquire)) {
      callbacks_.emplace_back(++next_, std::move(callback));
      return next_;
    }
  }
  // Run without the mutex, so the callback may itself use this signal.
  callback();
  return 0;
}

// Drops only a callback still stored. Once Abort has taken the list this finds nothing and does
// not wait, so the callback may still be running or about to run.
void AbortSignal::Remove(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [&](const auto& c) { return c.first == token; });
}

bool AbortSignal::IsIdle() {
  std::lock_guard lock(mutex_);
  return !aborted_.load(std::memory_order_acquire) && callbacks_.empty();
}

void AbortSignal::Abort() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mutex_);
    // Only the first call gets past the exchange, so the callbacks run once. They are moved out
    // and run after the lock is released, which lets them call OnAbort or Remove.
    if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
    run.swap(callbacks_);
  }
  for (auto& [id, cb] : run) cb();
}

// The pointer leads into this principal's own claims and lasts only as long as they stay
// unchanged.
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

// All checks come before any change, so false leaves the context as it was. A second holder of the
// services or the signal could still act on the old request, and a signal that aborted or keeps
// callbacks would carry them into the next one.
bool HttpContext::Recycle() noexcept {
  if ((services_ && services_.use_count() != 1) || aborted_.use_count() != 1 || !aborted_->IsIdle())
    return false;
  // With at least one identity present, the resize(1) below never has to grow the vector, so it
  // cannot fail for memory in this noexcept method.
  if (user_.identities.empty()) return false;
  if (services_) services_->EndScope();
  request_.Clear();
  response_.Clear();
  user_.identities.resize(1);  // the anonymous principal: one unauthenticated identity
  user_.identities.front() = ClaimsIdentity{};
  route_values_.clear();
  admitted_ = {};
  carried_.reset();
  return true;
}

void HttpContext::EndServicesScope() noexcept {
  if (services_) services_->EndScope();
}

std::optional<std::string_view> HttpContext::RouteValue(std::string_view name) const {
  for (const auto& [n, v] : route_values_)
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace halvern::relay::web
