/*
 * Turns the loosely typed data table of a request into Handlebars values. ToTemplateData passes
 * each entry to ToTemplateValue, which picks a converter from a registry by the exact type stored
 * in the std::any. The registry starts with the built-in types and grows through
 * RegisterTemplateType; a reader-writer lock lets many requests convert at once. RequestObject
 * gives templates a view of the request in which secrets are masked or left out and long values
 * are cut.
 */
#include "actions/ctx/template_data.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>


#include "base/ascii.h"
#include "base/error.h"
#include "base/log_text.h"
#include "models/product.h"
#include "models/user.h"
#include "validate/errors.h"
#include "web/context.h"

namespace actions::ctx {
namespace {

// The plain tick count since the epoch, in the unit models::Time itself counts in.
handlebars::Value TimeValue(models::Time t) {
  return handlebars::Value(static_cast<std::int64_t>(t.time_since_epoch().count()));
}

// Templates see only the fields copied here, so a new field of the model stays invisible to them
// until it is added.
handlebars::Value UserValue(const models::User& u) {
  handlebars::Object o{{"ID", u.ID},
                       {"FirstName", u.FirstName},
                       {"LastName", u.LastName},
                       {"Email", u.Email},
                       {"Admin", u.Admin},
                       {"InviteNonce", u.InviteNonce},
                       {"Name", u.Name},
                       {"CreatedAt", TimeValue(u.CreatedAt)},
                       {"UpdatedAt", TimeValue(u.UpdatedAt)}};
  o.set_type_name("models.User");
  return o;
}

// Serves products and clusters alike; only the type name given by the caller tells the two values
// apart.
handlebars::Value ProductValue(const models::Product& p, const char* type) {
  handlebars::Object o{{"ID", p.ID},
                       {"ClusterID", p.ClusterID},
                       {"NodeID", p.NodeID},
                       {"Host", p.Host},
                       {"Name", p.Name},
                       {"DisplayName", p.DisplayName},
                       {"Version", p.Version}};
  // A product without an admin URL has no such key at all, rather than an empty one.
  if (p.AdminURL) o.Set("AdminURL", *p.AdminURL);
  o.set_type_name(type);
  return o;
}

// The route list does not change once the router serves, so its template
// value is made once per list (and again only if the list grew).
handlebars::Value RoutesValue(const web::RouteList& list) {
  static std::mutex mu;
  static std::map<const web::RouteList*, std::pair<size_t, handlebars::Value>> cache;
  // Held while the value is built too, so requests arriving together build it once and the others
  // wait.
  std::lock_guard<std::mutex> l(mu);
  // The list's address is the key, so a list must stay where it is for as long as it is shown.
  auto& slot = cache[&list];
  // The null test matters for an empty list: a new slot already has size 0, which would match, yet
  // holds no array. Changes are noticed by the count alone, so a route swapped for another would
  // keep the old value.
  if (slot.first != list.size() || slot.second.IsNull()) {
    handlebars::Array routes;
    for (const auto& r : list) {
      handlebars::Object o{{"Method", r.method}, {"Path", r.path}, {"HandlerName", r.handler_name}};
      o.set_type_name("web.RouteInfo");
      routes.push_back(std::move(o));
    }
    slot = {list.size(), handlebars::Value(std::move(routes))};
  }
  return slot.second;
}

// Conversions take the lock shared, registration takes it exclusively.
struct Registry {
  std::shared_mutex mu;
  std::map<std::type_index, TemplateConverter> fns;
};

Registry& Reg() {
  // The built-in converters are filled in within the static's initializer, which runs once and
  // completes before any caller gets the registry, so no lock is needed here. The registry is
  // never destroyed.
  static Registry* r = [] {
    auto* reg = new Registry;
    auto& f = reg->fns;
    // Values already in template form pass through unchanged.
    f[typeid(handlebars::Value)] = [](const std::any& v) { return std::any_cast<const handlebars::Value&>(v); };
    f[typeid(std::string)] = [](const std::any& v) { return handlebars::Value(std::any_cast<const std::string&>(v)); };
    // A string literal put into a std::any is held as const char*, not as std::string, so it needs
    // an entry of its own.
    f[typeid(const char*)] = [](const std::any& v) { return handlebars::Value(std::any_cast<const char*>(v)); };
    f[typeid(bool)] = [](const std::any& v) { return handlebars::Value(std::any_cast<bool>(v)); };
    f[typeid(int)] = [](const std::any& v) { return handlebars::Value(std::any_cast<int>(v)); };
    f[typeid(long)] = [](const std::any& v) { return handlebars::Value(std::any_cast<long>(v)); };
    f[typeid(long long)] = [](const std::any& v) { return handlebars::Value(std::any_cast<long long>(v)); };
    f[typeid(unsigned long)] = [](const std::any& v) {
      return handlebars::Value(static_cast<std::int64_t>(std::any_cast<unsigned long>(v)));
    };
    f[typeid(double)] = [](const std::any& v) { return handlebars::Value(std::any_cast<double>(v)); };
    // An error's text, which may quote what a request sent, as a log line
    // shows it.
    f[typeid(base::Error)] = [](const std::any& v) {
      return handlebars::Value(base::CutShown(std::any_cast<const base::Error&>(v).Text(), base::GetLogBounds().line_bytes));
    };
    f[typeid(models::User)] = [](const std::any& v) { return UserValue(std::any_cast<const models::User&>(v)); };
    f[typeid(models::Product)] = [](const std::any& v) {
      return ProductValue(std::any_cast<const models::Product&>(v), "models.Product");
    };
    f[typeid(models::Cluster)] = [](const std::any& v) {
      return ProductValue(std::any_cast<const models::Cluster&>(v), "models.Cluster");
    };
    // The lookup is by exact type, so the list must be stored as a pointer to const. It is read
    // during the conversion, so the pointer must be non-null and still valid then; the same holds
    // for the request below.
    f[typeid(const web::RouteList*)] = [](const std::any& v) {
      return RoutesValue(*std::any_cast<const web::RouteList*>(v));
    };
    f[typeid(const web::Request*)] = [](const std::any& v) {
      return handlebars::Value(RequestObject(*std::any_cast<const web::Request*>(v)));
    };
    // The messages sit one level down, under "errors", each field name holding the list of its
    // messages.
    f[typeid(validate::Errors)] = [](const std::any& v) {
      handlebars::Object errors;
      for (const auto& [k, msgs] : std::any_cast<const validate::Errors&>(v).Table()) {
        handlebars::Array list;
        for (const auto& m : msgs) list.emplace_back(m);
        errors.Set(k, std::move(list));
      }
      return handlebars::Value(handlebars::Object{{"errors", std::move(errors)}});
    };
    return reg;
  }();
  return *r;
}

}  // namespace

void RegisterTemplateType(std::type_index type, TemplateConverter fn) {
  std::unique_lock<std::shared_mutex> l(Reg().mu);
  // Registering a type again replaces its converter, built-in ones included.
  Reg().fns[type] = std::move(fn);
}

handlebars::Value ToTemplateValue(const std::any& v) {
  if (!v.has_value()) return {};
  // Still held while the converter runs, so a converter must not call RegisterTemplateType or
  // ToTemplateValue, which would take the same lock again on this thread.
  std::shared_lock<std::shared_mutex> l(Reg().mu);
  auto it = Reg().fns.find(v.type());
  if (it == Reg().fns.end()) return {};
  return it->second(v);
}

handlebars::Value ToTemplateData(const std::map<std::string, std::any, std::less<>>& data) {
  handlebars::Object o;
  for (const auto& [k, v] : data) {
    handlebars::Value tv = ToTemplateValue(v);
    // An entry that holds nothing is kept as null. One that holds a value but converts to null, as
    // a type without a converter does, is left out.
    if (!tv.IsNull() || !v.has_value()) o.Set(k, std::move(tv));
  }
  return o;
}

bool IsSecretHeader(std::string_view name) {
  std::string n = base::ToLowerAscii(name);
  // The first four names must match whole, while "token" and "secret" count anywhere in the name,
  // so X-CSRF-Token is caught as well.
  return n == "cookie" || n == "set-cookie" || n == "authorization" || n == "proxy-authorization" ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos;
}

bool IsSecretField(std::string_view name) {
  std::string n = base::ToLowerAscii(name);
  // A match anywhere in the name is enough: "NewPassword" and "password_confirmation" both count.
  return n.find("password") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("token") != std::string::npos;
}

namespace {

// A value of the request as its object shows it: at most the log's bound for
// a value, then how many bytes were left out, so that every page's data
// does not hold a copy of each long value a request sent.
std::string Shown(std::string_view v) { return base::CutText(v, base::GetLogBounds().value_bytes); }

}  // namespace

handlebars::Object RequestObject(const web::Request& r) {
  web::Values query;
  // A query that does not parse leaves this empty, and then nothing of it is added to the URL.
  if (auto q = r.Query()) query = std::move(*q);
  web::Values shown;
  // The secrecy test uses the full name, not the shortened one: a cut could remove the very word
  // it looks for.
  for (const auto& [k, v] : query.pairs()) shown.Add(Shown(k), IsSecretField(k) ? "[FILTERED]" : Shown(v));
  std::string url = Shown(r.raw_path);
  // The query is written anew from the masked pairs, so the raw one with its secrets is not shown.
  // The whole is cut once more because many short values can still add up to a long URL.
  if (!shown.empty()) url = Shown(url + "?" + shown.Encode(web::PercentEscape));

  handlebars::Object header;
  for (const auto& [k, v] : r.header.fields()) {
    // Secret headers are left out with their names, whereas secret fields keep the name and show a
    // mask.
    if (IsSecretHeader(k)) continue;
    const std::string name = Shown(k);
    const handlebars::Value* old = header.Find(name);
    // Repeated headers gather in one list: two Accept lines "a" and "b" give ["a", "b"]. The list
    // is copied before Set changes the object that `old` points into.
    handlebars::Array list = old ? old->AsArray() : handlebars::Array{};
    list.emplace_back(Shown(v));
    header.Set(name, std::move(list));
  }
  handlebars::Object form;
  // Any other kind of body, JSON for instance, leaves Form empty, and so does a form that does not
  // parse.
  if (r.MediaType() == "application/x-www-form-urlencoded") {
    if (auto b = web::ParseQuery(r.body)) {
      for (const auto& [k, v] : b->pairs()) {
        form.Set(Shown(k), handlebars::Array{handlebars::Value(IsSecretField(k) ? std::string("[FILTERED]") : Shown(v))});
      }
    }
  }
  handlebars::Object o{{"Method", r.method},
                       {"URL", url},
                       {"Proto", r.version == 10 ? "HTTP/1.0" : "HTTP/1.1"},
                       {"Host", r.host},
                       {"RemoteAddr", r.remote_addr},
                       {"Header", std::move(header)},
                       {"Form", std::move(form)}};
  o.set_type_name("http.Request");
  return o;
}

}  // namespace actions::ctx
