/*
 * Replaces the seven characters handled below by HTML character references and copies the text
 * between them in whole runs.
 */
#include <string>
#include <string_view>

#include "handlebars/template.h"

namespace handlebars {

void AppendEscapedHtml(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < text.size(); ++i) {
    const char* rep;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#x27;"; break;
      case '`': rep = "&#x60;"; break;
      case '=': rep = "&#x3D;"; break;
      // This continues the for loop, so a plain character only lengthens the pending run.
      default: continue;
    }
    out.append(text.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  // Copies the tail; text with nothing to escape is appended here in one piece.
  out.append(text.data() + run, text.size() - run);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHtml(out, text);
  return out;
}

}  // namespace handlebars
