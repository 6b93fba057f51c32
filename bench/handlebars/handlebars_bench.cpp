// Template parse and render speed on a page shaped like the console's:
// a layout with a yielded page, a table from each, conditionals, helpers
// and a partial.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "handlebars/template.h"

namespace {

// Times parsing, rendering with templates already parsed, the two together, and HTML escaping on
// its own. The layout is the only template rendered directly: its yield tag reaches a function
// value stored in the data, which renders the page with the same table and options and hands back
// the HTML marked Safe. The page in turn pulls in the error partial through the partials callback.
// The yield function refers to the table that holds it, so that table must be filled before the
// layout renders and must outlive the call.
const char* kLayout = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>{{title}}</title>
  {{#if is_development}}
  <script src="/assets/app.dev.js"></script>
  {{else}}
  <script src="/assets/app.min.js"></script>
  {{/if}}
</head>
<body>
  {{#if current_user}}<nav>Signed in as {{current_user.email}}</nav>{{/if}}
  {{{ yield }}}
</body>
</html>
)";

// The else branch of the each covers an empty cluster list. The render benchmarks use 10 or 100
// rows, so that branch is parsed but not rendered here.
const char* kPage = R"(<h1>{{title}}</h1>
{{> _form_errors}}
<table>
  <thead><tr><th>#</th><th>Name</th><th>Host</th><th>Status</th></tr></thead>
  <tbody>
  {{#each clusters as |c i|}}
    <tr class="{{#if @first}}first{{/if}}{{#if @last}} last{{/if}}">
      <td>{{i}}</td>
      <td><a href="/clusters/{{c.id}}">{{c.name}}</a></td>
      <td>{{c.host}}:{{c.port}}</td>
      <td>{{#if c.online}}online{{else if c.starting}}starting{{else}}offline{{/if}}</td>
      <td>{{upper c.name}} {{format_bytes c.size unit="MiB"}}</td>
    </tr>
  {{else}}
    <tr><td colspan="4">No clusters</td></tr>
  {{/each}}
  </tbody>
</table>
)";

// The outer each walks the fields and the inner one a field's messages, so @../key climbs one
// level to the field name. With MakeData's single entry the item pairs "name" with "can't be
// blank".
const char* kFormErrors = R"({{#if validation_errors}}
<ul class="errors">
  {{#each validation_errors}}{{#each this}}<li>{{@../key}}: {{this}}</li>{{/each}}{{/each}}
</ul>
{{/if}}
)";

handlebars::Value MakeData(int rows) {
  handlebars::Array clusters;
  for (int i = 0; i < rows; ++i) {
    clusters.push_back(handlebars::Object{{"id", i},
                                          {"name", "cluster <" + std::to_string(i) + ">"},
                                          {"host", "10.0.0." + std::to_string(i % 250)},
                                          {"port", 8091},
                                          {"online", i % 3 != 0},
                                          {"starting", i % 3 == 1},
                                          {"size", int64_t{1} << 30}});
  }
  // These values pick the branches that render: the minified script, the signed-in line, and the
  // error list, since validation_errors is not empty.
  return handlebars::Object{
      {"title", "Clusters & nodes"},
      {"is_development", false},
      {"current_user", handlebars::Object{{"email", "admin@example.com"}}},
      {"clusters", std::move(clusters)},
      {"validation_errors", handlebars::Object{{"name", handlebars::Array{"can't be blank"}}}},
  };
}

handlebars::Helpers MakeHelpers() {
  handlebars::Helpers h;
  h["upper"] = [](const handlebars::HelperOptions& o) -> base::Result<handlebars::Value> {
    std::string s = o.param(0).ToString();
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return handlebars::Value(std::move(s));
  };
  h["format_bytes"] = [](const handlebars::HelperOptions& o) -> base::Result<handlebars::Value> {
    // The shift divides by 1,048,576 and drops the remainder: the sample size of 1 << 30 gives
    // "1024 MiB". The unit argument is only the label and does not change the divisor.
    return handlebars::Value(std::to_string(o.param(0).AsInt() >> 20) + " " + o.hash("unit").ToString());
  };
  return h;
}

void BM_Parse(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto l = handlebars::Template::Parse(kLayout, "layouts/application.html");
    auto p = handlebars::Template::Parse(kPage, "clusters/index.html");
    auto e = handlebars::Template::Parse(kFormErrors, "_form_errors.html");
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(e);
    // Counts template source, so the reported rate is source bytes per second, while BM_Render
    // reports output bytes.
    bytes += strlen(kLayout) + strlen(kPage) + strlen(kFormErrors);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Parse);

// Render only: templates parsed once.
void BM_Render(benchmark::State& state) {
  auto layout = *handlebars::Template::Parse(kLayout, "layouts/application.html");
  auto page = *handlebars::Template::Parse(kPage, "clusters/index.html");
  auto errors = *handlebars::Template::Parse(kFormErrors, "_form_errors.html");
  handlebars::Helpers helpers = MakeHelpers();
  handlebars::RenderOptions opts;
  // The options keep a pointer, so helpers must stay alive as long as opts is used.
  opts.helpers = &helpers;
  // The name is ignored because the page asks for a single partial. Returning errors by value
  // copies the parsed template, and that copy is part of the measured time.
  opts.partials = [&](std::string_view) -> base::Result<handlebars::Template> { return errors; };
  handlebars::Object data = MakeData(static_cast<int>(state.range(0))).AsObject();
  // Declared before the yield function, which captures it by reference, and filled only after that
  // function is in the data.
  handlebars::Value table;
  data.Set("yield", handlebars::Value::Func([&](const handlebars::HelperOptions&) -> base::Result<handlebars::Value> {
    auto r = page.Render(table, opts);
    // A failure in the page travels through the layout's render as an error instead of as missing
    // output.
    if (!r) return base::Fail(r.error());
    return handlebars::Value::Safe(std::move(*r));
  }));
  // Has to come before the first render; until then the page would look up its data in an empty
  // value.
  table = handlebars::Value(std::move(data));
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = layout.Render(table, opts);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      // SkipWithError does not leave a range-based loop by itself, and r holds no string to
      // measure after a failure.
      break;
    }
    bytes += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Render)->Arg(10)->Arg(100);

// What the console does per request: parse the layout, page and partial
// from memory, then render.
void BM_ParseAndRender(benchmark::State& state) {
  handlebars::Helpers helpers = MakeHelpers();
  handlebars::Value base_data = MakeData(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    handlebars::RenderOptions opts;
    opts.helpers = &helpers;
    opts.partials = [&](std::string_view) { return handlebars::Template::Parse(kFormErrors, "_form_errors.html"); };
    // Each iteration needs its own object, because yield is added to it and it is then moved into
    // the table. Taking it from base_data keeps building the rows out of the timing, though not
    // this copy.
    handlebars::Object data = base_data.AsObject();
    handlebars::Value table;
    data.Set("yield", handlebars::Value::Func([&](const handlebars::HelperOptions&) -> base::Result<handlebars::Value> {
      // Runs inside the layout's render, so the page is parsed only once the layout reaches yield.
      auto page = handlebars::Template::Parse(kPage, "clusters/index.html");
      if (!page) return base::Fail(page.error());
      auto r = page->Render(table, opts);
      if (!r) return base::Fail(r.error());
      return handlebars::Value::Safe(std::move(*r));
    }));
    table = handlebars::Value(std::move(data));
    auto layout = handlebars::Template::Parse(kLayout, "layouts/application.html");
    auto r = layout->Render(table, opts);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseAndRender)->Arg(10);

void BM_Escape(benchmark::State& state) {
  std::string text;
  // Each repeat is 35 characters, five of them special in HTML, which makes 3,500 bytes of input.
  for (int i = 0; i < 100; ++i) text += "plain text with a <tag> & \"quotes\" ";
  for (auto _ : state) {
    std::string out = handlebars::EscapeHtml(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Escape);

}  // namespace

BENCHMARK_MAIN();
