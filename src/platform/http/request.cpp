/*
 * Request and its helpers Headers and Params keep fields in arrival order in vectors and look them
 * up by linear scan. Header names compare case-insensitively, while parameter names compare
 * exactly. Request splits its target once, in the constructor. The query, the cookies and the form
 * body are parsed only on first use and cached in mutable members, so every later call returns the
 * same result. Per-request values are a small ordered list of key and std::any pairs.
 */
#include "platform/http/request.h"

#include "platform/http/form.h"

namespace hx::http {
namespace {

// ASCII-only lowering; bytes outside A to Z, including non-ASCII, are left as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  // Length check first; because the folding is byte-for-byte, strings of different lengths can
  // never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

// --- Headers ---------------------------------------------------------------

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// An absent header and a header with an empty value both give ""; use Find to tell them apart.
std::string_view Headers::Get(std::string_view name) const { return Find(name).value_or(std::string_view{}); }

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) out.emplace_back(v);
  return out;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The old fields are removed and the new one is appended, so a replaced header moves to the end of
// the order.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return IEquals(f.first, name); });
}

// --- Params ----------------------------------------------------------------

std::optional<std::string_view> Params::Find(std::string_view name) const {
  for (const auto& [k, v] : pairs_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::string_view Params::Get(std::string_view name) const { return Find(name).value_or(std::string_view{}); }

std::vector<std::string_view> Params::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_)
    if (k == name) out.emplace_back(v);
  return out;
}

void Params::Set(std::string name, std::string value) {
  // Exact, case-sensitive names, unlike Headers; every earlier pair of that name is dropped and
  // the new one goes last.
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == name; });
  pairs_.emplace_back(std::move(name), std::move(value));
}

// --- Request ---------------------------------------------------------------

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {
  // The first '?' splits path from query; for "/a?b?c" the query is "b?c".
  query_pos_ = target_.find('?');
  // With no '?', query_pos_ is npos and substr(0, npos) yields the whole target as the path.
  std::string_view raw = raw_path();
  // A path that does not decode is kept as sent; the router then finds no
  // route for it.
  if (auto d = PercentDecode(raw, false)) path_ = std::move(*d);
  else path_ = std::string(raw);
}

std::string_view Request::raw_path() const {
  return std::string_view(target_).substr(0, query_pos_);
}

std::string_view Request::raw_query() const {
  if (query_pos_ == std::string::npos) return {};
  // For "/x?" the query is empty but present; query_pos_ + 1 equals the size, so substr returns
  // "".
  return std::string_view(target_).substr(query_pos_ + 1);
}

const Params& Request::Query() const {
  // Parsed once and cached. The field limit in effect at the first call applies, and
  // set_form_limits afterwards has no effect on the cache.
  if (!query_) query_ = ParseQuery(raw_query(), form_limits_.max_fields);
  return *query_;
}

const Params& Request::Cookies() const {
  if (!cookies_) {
    cookies_.emplace();
    // Every Cookie header is read in order, with the name matched case-insensitively, and all
    // pairs are merged into one Params.
    for (std::string_view h : headers_.GetAll("Cookie")) ParseCookieHeader(h, *cookies_);
  }
  return *cookies_;
}

std::optional<std::string_view> Request::Cookie(std::string_view name) const { return Cookies().Find(name); }

Result<void> Request::ParseForm() const {
  // A cached outcome, success or error, is returned, so a body is decoded at most once per
  // request.
  if (form_status_) return *form_status_;
  Result<void> status;
  std::string_view ct = headers_.Get("Content-Type");
  std::string media = MediaType(ct);
  // MediaType reduces the header to its media type, so a charset parameter does not stop the
  // match. Any other type, or no Content-Type, succeeds and leaves the form empty.
  if (media == "application/x-www-form-urlencoded") {
    post_form_ = ParseQuery(body_, form_limits_.max_fields);
  } else if (media == "multipart/form-data") {
    auto boundary = HeaderParam(ct, "boundary");
    if (!boundary) {
      status = std::unexpected(Error("multipart: no boundary").WithStatus(400));
    } else {
      status = ParseMultipart(body_, *boundary, form_limits_, post_form_, files_);
      // A failed multipart decode clears what was parsed so far, so PostForm and Files never
      // expose a partial body.
      if (!status) {
        post_form_.Clear();
        files_.clear();
      }
    }
  }
  form_status_ = status;
  return status;
}

const Params& Request::PostForm() const { return post_form_; }

std::string_view Request::FormValue(std::string_view name) const {
  // Find rather than Get, so a body field that is present but empty ("q=") still wins over the
  // query.
  if (auto v = post_form_.Find(name)) return *v;
  return Query().Get(name);
}

std::vector<std::string_view> Request::FormValues(std::string_view name) const {
  auto v = post_form_.GetAll(name);
  // The query is used only when the body has no value of that name at all; values from both are
  // never mixed.
  if (v.empty()) v = Query().GetAll(name);
  return v;
}

const FormFile* Request::File(std::string_view field) const {
  // Returns the first file of that field, as a pointer into this request's own files_ vector.
  for (const auto& f : files_)
    if (f.field == field) return &f;
  return nullptr;
}

const std::vector<FormFile>& Request::Files() const { return files_; }

void Request::SetValue(std::string key, std::any v) {
  // Replacing an existing key keeps its position. Only a new key is appended, and that append can
  // move the vector and invalidate pointers from earlier GetValue calls.
  for (auto& [k, old] : values_) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(v));
}

const std::any* Request::GetValue(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

void Request::EraseValue(std::string_view key) {
  std::erase_if(values_, [&](const auto& p) { return p.first == key; });
}

}  // namespace hx::http
