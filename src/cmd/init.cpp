#include <cstdio>
#include <string>

#include "base/logger.h"
#include "boxes/box.h"
#include "cmd/cmd.h"
#include "cmd/write_config.h"

namespace cmd {

std::string initBanner(const std::string& config_path) {
  std::string text =
      "\n"
      "Configurating Kestro Quillomere\n"
      "\n" +
      std::string(66, '=') +
      "\n"
      "\n"
      "Kestro Quillomere relies on configuration you provide at startup\n"
      "using the -c (or --config) argument to specify its location:\n"
      "\n"
      "$ kestro-quillomere server -c " +
      config_path + "\n\n";
  return text;
}

int writeDefaultConfiguration(const Args&, bool overwrite) {
  // A read failure leaves the text empty; WriteConfigFile then refuses to
  // write rather than put an empty file in place of a configuration.
  std::string text = boxes::Config().FindString("defaults.package.toml").value_or("");
  std::string banner = initBanner(cfgFile);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  if (base::Error err = WriteConfigFile(cfgFile, text, overwrite)) {
    base::Std().Print(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace cmd
