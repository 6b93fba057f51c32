#include "actions/body_limits.h"

#include <map>
#include <memory>
#include <string>

#include "web/router.h"

namespace actions {

std::function<std::size_t(std::string_view, std::string_view)> BodyLimitFor(BodyLimits limits) {
  // The routes whose limit is not the JSON one, by pattern.
  auto sizes = std::make_shared<const std::map<std::string, std::size_t>>(std::map<std::string, std::size_t>{
      {"/auth", limits.form},
      {"/auth/reset", limits.form},
      {"/users/activate", limits.form},
      {"/clusters/:cluster_id/proxy", limits.proxy},
  });
  // A router of its own matches paths as the application's does.
  auto r = std::make_shared<web::Router>();
  for (const auto& [pattern, size] : *sizes) r->ANY(pattern, [](web::Context&) -> base::Error { return {}; });
  return [r, sizes, json = limits.json](std::string_view method, std::string_view path) -> std::size_t {
    auto m = r->Find(method, path);
    return m ? sizes->at(m->pattern) : json;
  };
}

}  // namespace actions
