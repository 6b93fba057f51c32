#include "reverb/assets.h"

#include "boxes/box.h"
#include "web/static_files.h"

namespace reverb {

web::HttpHandler AssetsHandler() {
  // The box is looked up once; its files stay in memory.
  auto box = std::make_shared<boxes::Box>(boxes::Assets());
  return web::FileServer("/assets/", [box](std::string_view path) -> base::Result<web::StaticFile> {
    auto f = box->Open(path);
    if (!f) return base::Fail(f.error());
    web::StaticFile s;
    s.data = f->data;
    s.mod_time = f->info.mod_time;
    s.is_dir = f->info.is_dir;
    s.owner = f->owner;
    return s;
  });
}

}  // namespace reverb
