// kq-pack: appends the asset archive to the console executable.
//
//   kq-pack <executable> <source root>
//
// Packs the five boxes (assets, config, migrations, templates/mail,
// templates/html below the source root) as a stored zip onto the end of the
// executable, replacing an archive packed earlier. The build runs it right
// after linking.
#include <cstdio>
#include <string>

#include "boxes/box.h"
#include "boxes/packer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <executable> <source root>\n", argv[0]);
    return 2;
  }
  if (base::Error err = boxes::AppendArchive(argv[1], argv[2], boxes::BoxNames())) {
    std::fprintf(stderr, "kq-pack: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
