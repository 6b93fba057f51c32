#include "texttemplate/template.h"

#include <string>

#include <gtest/gtest.h>

namespace texttemplate {
namespace {

Value Data() {
  return Value::MakeRecord(
      "mail.data",
      {{"URL", "http://console.example:3000"},
       {"User", Value::MakeRecord("models.User", {{"Email", "ann@example.com"},
                                                  {"InviteNonce", "n0nce<&>"},
                                                  {"ID", Value::Int(42)},
                                                  {"Admin", Value::Bool(true)}})}});
}

std::string Render(std::string_view text, const Value& data = Data()) {
  auto t = Template::Parse("t.txt", text);
  if (!t) return "PARSE ERROR: " + t.error().Text();
  auto out = t->Execute(data);
  if (!out) return "EXEC ERROR: " + out.error().Text();
  return *out;
}

TEST(Template, RendersFieldPathsAndCopiesEverythingElse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no actions at all\n", "no actions at all\n"},
      {"{{ .URL }}/users/activate/{{ .User.InviteNonce }}\n",
       "http://console.example:3000/users/activate/n0nce<&>\n"},
      {"{{.URL}}{{\t.User.Email\n}}", "http://console.example:3000ann@example.com"},
      {"id={{ .User.ID }} admin={{ .User.Admin }}", "id=42 admin=true"},
      {"a } b }} c {", "a } b }} c {"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.in), c.want) << c.in;
  EXPECT_EQ(Render("[{{ . }}]", Value("plain")), "[plain]");
}

TEST(Template, RefusesWhatItCannotDoWithTheTemplateAndLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"line 1\n{{ .URL", "PARSE ERROR: template: t.txt:2: unclosed action"},
      {"{{ }}", "PARSE ERROR: template: t.txt:1: missing value for command"},
      {"a\nb\nc {{ if .URL }}x{{ end }}",
       "PARSE ERROR: template: t.txt:3: unsupported action \"{{ if .URL }}\": only field "
       "references such as {{ .URL }} or {{ .User.InviteNonce }} are supported"},
      {"{{ .URL | html }}", ""},
      {"{{- .URL -}}", ""},
      {"{{/* note */}}", ""},
      {"{{ URL }}", ""},
      {"{{ .User. }}", ""},
      {"{{ ..URL }}", ""},
      {"{{ .1st }}", ""},
      {"{{ $x }}", ""},
  };
  for (const auto& c : cases) {
    std::string got = Render(c.in);
    if (*c.want != '\0') {
      EXPECT_EQ(got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.rfind("PARSE ERROR: template: t.txt:1: unsupported action", 0), 0u)
          << c.in << " -> " << got;
    }
  }
}

TEST(Template, ExecutionErrorsNameTheActionAndItsPosition) {
  EXPECT_EQ(Render("Hi\n  {{ .User.Nonce }}"),
            "EXEC ERROR: template: t.txt:2:3: executing \"t.txt\" at <.User.Nonce>: "
            "can't evaluate field Nonce in type models.User");
  EXPECT_EQ(Render("{{ .URL.Host }}"),
            "EXEC ERROR: template: t.txt:1:1: executing \"t.txt\" at <.URL.Host>: "
            "can't evaluate field Host in type string");
  EXPECT_EQ(Render("{{ .User }}"),
            "EXEC ERROR: template: t.txt:1:1: executing \"t.txt\" at <.User>: "
            "can't print a value of type models.User");
}

}  // namespace
}  // namespace texttemplate
