// Sources and measurements: the FROM list's questions and text.

#include <algorithm>
#include <array>

#include "kestrodb/kestroql/ast.h"
#include "kestrodb/kestroql/quote.h"

namespace kestrodb::kestroql {

// Writes measurements and source lists as query text and answers questions about a list.
// Sources::AppendString writes each source through its own AppendString and sets the separators.
// The questions look at Measurement entries and pass over other kinds of source.
std::string Measurement::String() const { return AppendedString(*this); }

void Measurement::AppendString(std::string& out) const {
  if (!Database.empty()) {
    AppendQuotedIdent(out, Database);
    out.push_back('.');
  }
  if (!RetentionPolicy.empty()) AppendQuotedIdent(out, RetentionPolicy);
  // Written even when the retention policy is empty, so that the database keeps its place:
  // database db and name cpu give db..cpu, policy rp alone gives rp.cpu.
  if (!Database.empty() || !RetentionPolicy.empty()) out.push_back('.');
  if (!Name.empty()) {
    AppendQuotedIdent(out, Name);
  } else if (Regex) {
    Regex->AppendString(out);
  }
}

std::string Sources::String() const { return AppendedString(*this); }

void Sources::AppendString(std::string& out) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ", ";
    const SourcePtr& source = (*this)[i];
    if (!source) continue;
    source->AppendString(out);
    // A source without a name or pattern is written "" so that the list
    // reads back the same.
    if (const auto* m = As<Measurement>(source); m != nullptr && m->Name.empty() && !m->Regex) out += "\"\"";
  }
}

std::vector<std::string> Sources::Names() const {
  std::vector<std::string> out;
  for (const SourcePtr& s : *this) {
    // A source given by a pattern adds its Name as it is, and other kinds add nothing, so
    // positions need not match the list.
    if (auto* m = As<Measurement>(s)) out.push_back(m->Name);
  }
  return out;
}

std::shared_ptr<Sources> Sources::Filter(std::string_view database, std::string_view retentionPolicy) const {
  auto out = std::make_shared<Sources>();
  for (const SourcePtr& s : *this) {
    auto* m = As<Measurement>(s);
    // An empty argument is no wildcard: it matches sources whose part is empty. The new list
    // shares the source objects with this one.
    if (m != nullptr && m->Database == database && m->RetentionPolicy == retentionPolicy) {
      out->push_back(s);
    }
  }
  return out;
}

bool Sources::HasSystemSource() const {
  return std::any_of(begin(), end(), [](const SourcePtr& s) {
    auto* m = As<Measurement>(s);
    return m != nullptr && IsSystemName(m->Name);
  });
}

bool Sources::HasRegex() const {
  return std::any_of(begin(), end(), [](const SourcePtr& s) {
    auto* m = As<Measurement>(s);
    return m != nullptr && m->Regex != nullptr;
  });
}

bool IsSystemName(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "_fieldKeys", "_measurements", "_series", "_tagKey", "_tagKeys", "_tags"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace kestrodb::kestroql
