/*
 * Drives the template API from the outside with short sources and small in-memory data, and
 * compares exact output, error text or error kind. Table tests send rows of source and expected
 * text through the Render helper, where an error fails the test; RenderError does the reverse and
 * hands the error back for inspection. Tests that accept either outcome, reuse one parsed template
 * or look inside a ParseError call Parse and Render directly. The later tests press on limits:
 * nesting, self-inclusion, truncated and random input, and threads sharing one template. No state
 * is shared between tests, and helpers, data and lookups are locals that outlive the renders using
 * them.
 */
#include "handlebars/template.h"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace handlebars {
namespace {

// Parses and renders, failing the test on any error.
std::string Render(std::string_view src, const Value& ctx = Value(), const RenderOptions& opts = {}) {
  // The fixed name is what the expected error texts begin with, as in "t.hbs:2:3: ...".
  auto t = Template::Parse(src, "t.hbs");
  if (!t) {
    // ADD_FAILURE records the failure without leaving the function, so a marker string is
    // returned; it then shows up in the caller's comparison as well.
    ADD_FAILURE() << "parse of [" << src << "]: " << t.error().Text();
    return "<parse error>";
  }
  auto r = t->Render(ctx, opts);
  if (!r) {
    ADD_FAILURE() << "render of [" << src << "]: " << r.error().Text();
    return "<render error>";
  }
  return *r;
}

// Gives back whichever error comes first, from parsing or from rendering, without telling them
// apart; callers do that through the text or Is(). An unexpected success is recorded as a failure
// and yields an empty error.
base::Error RenderError(std::string_view src, const Value& ctx = Value(), const RenderOptions& opts = {}) {
  auto t = Template::Parse(src, "t.hbs");
  if (!t) return t.error();
  auto r = t->Render(ctx, opts);
  if (r) ADD_FAILURE() << "render of [" << src << "] succeeded: " << *r;
  return r ? base::Error() : r.error();
}

// Expected strings in several tests depend on these entries, so changing one means checking every
// table that uses it. "dict" must be walked as x then y, and the root has no "email", "title" or
// "index", which keeps lookups of those names empty unless a context or option supplies them.
Value SampleData() {
  return Object{
      {"name", "Ada"},
      {"html", "<b>\"x\" & 'y' `z` =</b>"},
      {"zero", 0},
      {"num", 42},
      {"pi", 3.5},
      {"yes", true},
      {"no", false},
      {"nothing", nullptr},
      {"empty", ""},
      {"list", Array{"a", "b", "c"}},
      {"none", Array{}},
      {"user", Object{{"email", "ada@example.com"}, {"address", Object{{"city", "Paris"}}}}},
      {"people", Array{Object{{"name", "Bo"}, {"age", 3}}, Object{{"name", "Cy"}, {"age", 4}}}},
      {"dict", Object{{"x", 1}, {"y", 2}}},
      {"emptyobj", Object{}},
      {"odd key", "spaced"},
  };
}

struct Case {
  const char* tmpl;
  const char* want;
};

// The C++ literals halve the backslashes: "a\\{{name}}b" holds one backslash, which makes the
// braces literal text, while "a\\\\{{name}}b" holds two, which print as one backslash followed by
// the value. The html entry contains all seven escaped characters, so a lost entity shows up here.
TEST(TemplateTest, VariablesAndEscaping) {
  const Case cases[] = {
      {"Hi {{name}}!", "Hi Ada!"},
      {"{{html}}", "&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27; &#x60;z&#x60; &#x3D;&lt;/b&gt;"},
      {"{{{html}}}", "<b>\"x\" & 'y' `z` =</b>"},
      {"{{& html}}", "<b>\"x\" & 'y' `z` =</b>"},
      {"{{{ html }}}", "<b>\"x\" & 'y' `z` =</b>"},
      {"[{{missing}}][{{nothing}}][{{missing.deeper.still}}]", "[][][]"},
      {"{{num}} {{pi}} {{zero}} {{yes}} {{no}}", "42 3.5 0 true false"},
      {"{{list}}", "a,b,c"},
      {"{{dict}}", "[object Object]"},
      {"{{user.email}} {{user/address/city}} {{user.address.city}}", "ada@example.com Paris Paris"},
      {"{{this.name}} {{./name}} {{[odd key]}}", "Ada Ada spaced"},
      {"{{list.1}} {{list.length}} {{people.0.name}} {{people.[1].name}}", "b 3 Bo Cy"},
      {"{{#with user}}{{email}} {{../name}} {{address.city}}{{/with}}", "ada@example.com Ada Paris"},
      {"a\\{{name}}b", "a{{name}}b"},
      {"a\\\\{{name}}b", "a\\Adab"},
      {"{{! a comment }}x{{!-- a }} comment --}}y", "xy"},
      {"no tags at all", "no tags at all"},
      {"", ""},
      {"{ {{name}} }", "{ Ada }"},
  };
  Value data = SampleData();
  // EXPECT_EQ carries on after a mismatch and the streamed template names the row, so one run
  // reports every failing case.
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, data), c.want) << c.tmpl;
}

// Numbers print in their shortest form: 2.0 gives "2" and 1e21 gives "1e+21". A root context that
// is a plain string or an array is reached through this or the dot.
TEST(TemplateTest, ThisAndScalarContexts) {
  EXPECT_EQ(Render("{{this}}|{{.}}", Value("<i>")), "&lt;i&gt;|&lt;i&gt;");
  EXPECT_EQ(Render("{{#each this}}{{.}};{{/each}}", Array{1, 2.25, "x"}), "1;2.25;x;");
  EXPECT_EQ(Render("{{x}}", Object{{"x", 1e21}}), "1e+21");
  EXPECT_EQ(Render("{{x}}", Object{{"x", 2.0}}), "2");
}

// Pins down what counts as false: zero, the empty string, an empty array, null and missing values
// do, but an empty object counts as true. In the first "else if" chain no is false and zero is 0,
// so name, being "Ada", picks branch 3; includeZero=true turns the zero test around.
TEST(TemplateTest, Conditionals) {
  const Case cases[] = {
      {"{{#if yes}}Y{{else}}N{{/if}}", "Y"},
      {"{{#if no}}Y{{else}}N{{/if}}", "N"},
      {"{{#if zero}}Y{{else}}N{{/if}}", "N"},
      {"{{#if zero includeZero=true}}Y{{else}}N{{/if}}", "Y"},
      {"{{#if empty}}Y{{else}}N{{/if}}", "N"},
      {"{{#if none}}Y{{else}}N{{/if}}", "N"},
      {"{{#if emptyobj}}Y{{else}}N{{/if}}", "Y"},
      {"{{#if missing}}Y{{/if}}", ""},
      {"{{#if list}}Y{{/if}}", "Y"},
      {"{{#unless no}}U{{else}}V{{/unless}}", "U"},
      {"{{#unless yes}}U{{else}}V{{/unless}}", "V"},
      {"{{^yes}}I{{/yes}}{{^no}}J{{/no}}", "J"},
      {"{{#if no}}1{{else if zero}}2{{else if name}}3{{else}}4{{/if}}", "3"},
      {"{{#if no}}1{{else if zero}}2{{else}}4{{/if}}", "4"},
      {"{{#if no}}1{{else unless yes}}2{{else}}3{{/if}}", "3"},
      {"{{#if no}}1{{^}}2{{/if}}", "2"},
      {"{{#if yes}}{{#if no}}a{{else}}b{{/if}}{{/if}}", "b"},
      {"{{#if (lookup user 'email')}}has{{/if}}", "has"},
  };
  Value data = SampleData();
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, data), c.want) << c.tmpl;
}

// The row that prints ../name inside #if @first fixes how parent paths count: #if adds no context
// level, so one ../ leads from the person to the root and gives "Ada". If #if added a level, the
// same path would stop at the person and give "Bo". #with and #each do add a level when they enter
// a new context.
TEST(TemplateTest, EachAndWith) {
  const Case cases[] = {
      {"{{#each list}}{{@index}}={{this}}{{#if @first}}F{{/if}}{{#if @last}}L{{/if}} {{/each}}", "0=aF 1=b 2=cL "},
      {"{{#each dict}}{{@key}}:{{this}}@{{@index}}{{#if @last}}.{{/if}} {{/each}}", "x:1@0 y:2@1. "},
      {"{{#each list}}{{@key}}{{/each}}", "012"},
      {"{{#each none}}x{{else}}empty{{/each}}", "empty"},
      {"{{#each emptyobj}}x{{else}}empty{{/each}}", "empty"},
      {"{{#each missing}}x{{else}}empty{{/each}}", "empty"},
      {"{{#each people}}{{name}}({{age}}) of {{../name}};{{/each}}", "Bo(3) of Ada;Cy(4) of Ada;"},
      {"{{#each people as |p i|}}{{i}}:{{p.name}} {{/each}}", "0:Bo 1:Cy "},
      {"{{#each dict as |v k|}}{{k}}={{v}} {{/each}}", "x=1 y=2 "},
      {"{{#each people}}{{#each ../list}}{{../name}}{{this}}{{@index}}{{/each}},{{/each}}", "Boa0Bob1Boc2,Cya0Cyb1Cyc2,"},
      {"{{#each people}}{{#if @first}}{{../name}}{{/if}}{{/each}}", "Ada"},
      {"{{#with user.address}}{{city}}{{/with}}", "Paris"},
      {"{{#with missing}}x{{else}}none{{/with}}", "none"},
      {"{{#with user as |u|}}{{u.email}}{{/with}}", "ada@example.com"},
      {"{{#each list}}{{#with ../user}}{{email}}{{/with}}{{/each}}",
       "ada@example.comada@example.comada@example.com"},
      {"{{#list}}<{{.}}>{{/list}}", "<a><b><c>"},
      {"{{#user}}{{email}}{{/user}}", "ada@example.com"},
      {"{{#none}}x{{/none}}{{^none}}no items{{/none}}", "no items"},
      {"{{#each people}}{{@root.name}}{{/each}}", "AdaAda"},
  };
  Value data = SampleData();
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, data), c.want) << c.tmpl;
}

// In the CRLF row the opening tag's line goes as a whole, its two leading spaces and "\r\n"
// included, leaving "a\r\nb\r\n". A plain value tag never counts as standalone, so "{{name}}\n"
// keeps its newline.
TEST(TemplateTest, WhitespaceControlAndStandaloneLines) {
  const Case cases[] = {
      {"a  {{~name~}}  b", "aAdab"},
      {"a\n  {{~#if yes~}}\n  x\n  {{~/if~}}\n b", "axb"},
      {"<ul>\n  {{#each list}}\n  <li>{{.}}</li>\n  {{/each}}\n</ul>\n",
       "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>\n"},
      {"{{#if yes}}\nyes\n{{else}}\nno\n{{/if}}\n", "yes\n"},
      {"a\n{{! comment }}\nb", "a\nb"},
      {"a\r\n  {{#if yes}}\r\nb\r\n{{/if}}\r\n", "a\r\nb\r\n"},
      // Tags sharing a line with text are not standalone.
      {"x {{#if yes}}y{{/if}} z\n", "x y z\n"},
      {"{{name}}\n", "Ada\n"},
  };
  Value data = SampleData();
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, data), c.want) << c.tmpl;
}

TEST(TemplateTest, HelpersWithArguments) {
  Helpers helpers;
  // Positional arguments are printed first, then the hash pairs in written order. The result is an
  // ordinary string, so a double-brace tag escapes it and the "=" this helper adds appears as
  // "&#x3D;" in the expected text.
  helpers["join"] = [](const HelperOptions& o) -> base::Result<Value> {
    std::string s;
    for (const Value& p : o.params()) s += p.ToString() + "|";
    for (const auto& [k, v] : o.hash()) s += k + "=" + v.ToString() + "|";
    return Value(s);
  };
  helpers["upper"] = [](const HelperOptions& o) -> base::Result<Value> {
    // param(0) is null when no argument is given and prints as nothing, which is why a bare
    // {{upper}} yields an empty string.
    std::string s = o.param(0).ToString();
    // std::toupper is undefined for negative values other than EOF, so the char goes through
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  helpers["bold"] = [](const HelperOptions& o) -> base::Result<Value> {
    // Safe switches off escaping for the whole result, so the argument has to be escaped here;
    // otherwise the markup held in html would reach the output as live tags.
    return Value::Safe("<b>" + EscapeHtml(o.param(0).ToString()) + "</b>");
  };
  helpers["kinds"] = [](const HelperOptions& o) -> base::Result<Value> {
    std::string s;
    // Prints the numeric value of each argument's kind. For 1, 1.0, "1", true and null the
    // expected digits are 2, 3, 4, 1 and 0, so integer and fractional literals stay distinct, and
    // renumbering the kinds would break this row.
    for (const Value& p : o.params()) s += std::to_string(static_cast<int>(p.kind()));
    return Value(s);
  };
  // Reads the context in force at the call: inside #with user there is no name and nothing is
  // printed, while at the root it gives "Ada".
  helpers["ctx"] = [](const HelperOptions& o) -> base::Result<Value> { return o.context().Get("name"); };
  helpers["fail"] = [](const HelperOptions&) -> base::Result<Value> { return base::Fail("helper broke"); };
  // The exception must not escape Render; it has to come back as an error whose text is the
  // exception's what().
  helpers["throws"] = [](const HelperOptions&) -> base::Result<Value> { throw std::runtime_error("boom"); };
  // Takes the place of the built-in for every render with these options. It never calls Fn, so the
  // block's "x" is dropped and only "own if" is printed.
  helpers["if"] = [](const HelperOptions& o) -> base::Result<Value> { return Value("own if"); };
  RenderOptions opts;
  opts.helpers = &helpers;

  // Sub-expressions are evaluated from the inside out: upper "x" gives "X", join turns that and
  // name into "Ada|X|", and the outer upper gives "ADA|X|".
  const Case cases[] = {
      {"{{join name \"s t\" 'q' 12 -1.5 true false null user.email k=1 x=name}}",
       "Ada|s t|q|12|-1.5|true|false||ada@example.com|k&#x3D;1|x&#x3D;Ada|"},
      {"{{{join \"a\\\"b\"}}}", "a\"b|"},
      {"{{kinds 1 1.0 \"1\" true null}}", "23410"},
      {"{{upper (join name (upper \"x\"))}}", "ADA|X|"},
      {"{{upper name}} {{upper html}}", "ADA &lt;B&gt;&quot;X&quot; &amp; &#x27;Y&#x27; &#x60;Z&#x60; &#x3D;&lt;/B&gt;"},
      {"{{bold html}}", "<b>&lt;b&gt;&quot;x&quot; &amp; &#x27;y&#x27; &#x60;z&#x60; &#x3D;&lt;/b&gt;</b>"},
      {"{{#with user}}{{ctx}}{{/with}}|{{ctx}}", "|Ada"},
      {"{{#if yes}}x{{/if}}", "own if"},
      {"{{upper}}", ""},
      {"{{lookup user \"email\"}} {{lookup list 2}} {{#each list}}{{lookup ../dict \"x\"}}{{/each}}",
       "ada@example.com c 111"},
  };
  Value data = SampleData();
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, data, opts), c.want) << c.tmpl;

  // An error returned by a helper reaches the caller with its text unchanged, without the
  // "t.hbs:1:1:" prefix that a missing helper gets.
  base::Error err = RenderError("{{fail 1}}", data, opts);
  EXPECT_EQ(err.Text(), "helper broke");
  err = RenderError("x{{throws}}", data, opts);
  EXPECT_EQ(err.Text(), "boom");
}

TEST(TemplateTest, BlockHelpersFromTheCaller) {
  Helpers helpers;
  // Renders its block once per count with @n and a block parameter.
  helpers["repeat"] = [](const HelperOptions& o) -> base::Result<Value> {
    int64_t n = o.hash("times").AsInt();
    // A count of zero renders the else part instead of the block, as #each does for an empty list.
    if (n == 0) {
      auto r = o.Inverse();
      if (!r) return base::Fail(r.error());
      return Value::Safe(*r);
    }
    std::string out;
    for (int64_t i = 0; i < n; ++i) {
      Object data{{"n", i}};
      // The block parameter differs from @n on purpose, so a mix-up would show: the third pass has
      // @n = 2 and t = 20 and prints "<2:20:Ada>".
      Value bp[] = {Value(i * 10)};
      // The current context is passed on explicitly because the overload that takes data and block
      // parameters needs one; this keeps {{name}} resolving to "Ada" inside the block. data and bp
      // only have to live until Fn returns its string.
      auto r = o.Fn(o.context(), &data, bp);
      // A failure inside the block has to be handed on by the helper; otherwise the render would
      // continue with part of the output missing.
      if (!r) return base::Fail(r.error());
      out += *r;
    }
    return Value(out);  // a block's result is inserted as it is
  };
  helpers["inside"] = [](const HelperOptions& o) -> base::Result<Value> {
    // Rendering the block with a different context opens a new level, so within it {{email}} comes
    // from user and ../name from the root.
    auto r = o.Fn(o.param(0));
    if (!r) return base::Fail(r.error());
    return Value("[" + *r + "]");
  };
  helpers["where"] = [](const HelperOptions& o) -> base::Result<Value> {
    // Joins name, index, key, root name, site and parameter count with colons. The first dict
    // entry gives "where:0:x:Ada:kq:0"; outside any loop index and key are null and print as
    // nothing, giving "where:::Ada:kq:2". The name is copied into a std::string because a
    // string_view cannot be joined with +.
    return Value(std::string(o.name()) + ":" + o.data("index").ToString() + ":" + o.data("key").ToString() + ":" +
                 o.data("root").Get("name").ToString() + ":" + o.data("site").ToString() + ":" +
                 std::to_string(o.block_param_count()));
  };
  helpers["noblock"] = [](const HelperOptions& o) -> base::Result<Value> {
    return Value(o.is_block() ? "block" : "inline");
  };
  RenderOptions opts;
  opts.helpers = &helpers;
  Value data = SampleData();
  EXPECT_EQ(Render("{{#repeat times=3 as |t|}}<{{@n}}:{{t}}:{{name}}>{{/repeat}}", data, opts),
            "<0:0:Ada><1:10:Ada><2:20:Ada>");
  EXPECT_EQ(Render("{{#repeat times=0}}x{{else}}<none>{{/repeat}}", data, opts), "<none>");
  EXPECT_EQ(Render("{{#inside user}}{{email}}/{{../name}}{{/inside}}", data, opts), "[ada@example.com/Ada]");
  // The @n added by repeat must not hide the variables of the enclosing loop, so @index still
  // counts through the list.
  EXPECT_EQ(Render("{{#each list}}{{#repeat times=1}}{{@index}}{{/repeat}}{{/each}}", data, opts), "012");
  EXPECT_EQ(Render("{{noblock}} {{#noblock}}{{/noblock}}", data, opts), "inline block");
  opts.data = Object{{"site", "kq"}};
  EXPECT_EQ(Render("{{#each dict}}{{where}} {{/each}}{{#where as |a b|}}{{/where}}", data, opts),
            "where:0:x:Ada:kq:0 where:1:y:Ada:kq:0 where:::Ada:kq:2");
}

TEST(TemplateTest, CallableDataEntries) {
  int calls = 0;
  Object data{
      {"title", "Home"},
      {"yield", Value::Func([&](const HelperOptions&) -> base::Result<Value> {
         // Counts the invocations, since the output alone would not show a function that is
         // evaluated twice for one tag.
         ++calls;
         return Value::Safe("<main>page</main>");
       })},
      {"partial", Value::Func([](const HelperOptions& o) -> base::Result<Value> {
         return Value::Safe("<" + o.param(0).ToString() + ">");
       })},
      {"greet", Value::Func([](const HelperOptions& o) -> base::Result<Value> {
         return Value("<hi " + o.context().Get("title").ToString() + ">");
       })},
      {"obj", Object{{"make", Value::Func([](const HelperOptions&) -> base::Result<Value> {
                        return Value(Object{{"inner", "deep"}});
                      })}}},
      {"items", Value::Func([](const HelperOptions&) -> base::Result<Value> { return Value(Array{1, 2}); })},
      {"broken", Value::Func([](const HelperOptions&) -> base::Result<Value> { return base::Fail("no data"); })},
  };
  EXPECT_EQ(Render("<body>{{ yield }}</body>", data), "<body><main>page</main></body>");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Render("{{partial \"_errors\"}}", data), "<_errors>");
  // The function returns an ordinary string, so its angle brackets are escaped, unlike the Safe
  // results of yield and partial above.
  EXPECT_EQ(Render("{{greet}}", data), "&lt;hi Home&gt;");
  // A path goes on through a function's result: make is called in mid-path and inner is read from
  // the object it returns.
  EXPECT_EQ(Render("{{obj.make.inner}}", data), "deep");
  // Block arguments are resolved before the block helper sees them, so #each walks the returned
  // array and #if tests it, not the function itself.
  EXPECT_EQ(Render("{{#each items}}{{.}}{{/each}} {{#if items}}y{{/if}}", data), "12 y");
  EXPECT_EQ(RenderError("{{broken}}", data).Text(), "no data");
}

TEST(TemplateTest, CallerDataAndRoot) {
  RenderOptions opts;
  // "index" clashes with the loop variable on purpose: outside the loop @index is "outer", inside
  // #each it is the position.
  opts.data = Object{{"user", "sam"}, {"index", "outer"}};
  EXPECT_EQ(Render("{{@user}} {{@index}} {{#each list}}{{@index}}{{/each}} {{@root.name}}", SampleData(), opts),
            "sam outer 012 Ada");
  // @../index reads the enclosing loop's variable, so two people times three list items give the
  // pairs 00 to 12.
  EXPECT_EQ(Render("{{#each people}}{{#each ../list}}{{@../index}}{{@index}} {{/each}}{{/each}}", SampleData()),
            "00 01 02 10 11 12 ");
}

TEST(TemplateTest, Partials) {
  // "item" ends in a newline of its own because a partial tag alone on its line takes that line's
  // newline with it; without it the list entries would run together.
  std::map<std::string, std::string> sources = {
      {"user", "<u>{{email}}</u>"},
      {"greeting", "Hello {{name}}{{#if title}} ({{title}}){{/if}}"},
      {"item", "<li>{{.}}</li>\n"},
      {"layout", "<main>{{> @partial-block}}</main>"},
      {"nav-layout", "[{{> nav}}|{{> content}}]"},
      {"self", "{{> self}}"},
      {"broken", "{{#if}}"},
      {"clusters/missing", "missing {{cluster_id}}"},
      {"fails", "{{nope 1}}"},
      {"multi", "one\ntwo\n"},
  };
  RenderOptions opts;
  opts.partials = [&](std::string_view name) -> base::Result<Template> {
    auto it = sources.find(std::string(name));
    // This result is what lets {{#> nosuch}} fall back to its block; with the plain {{> nosuch}}
    // form it stops the render.
    if (it == sources.end()) return base::Fail(kErrMissingPartial);
    // Each partial is parsed under its own file name, so errors inside it point to "fails.hbs" or
    // "broken.hbs" rather than to the including template.
    return Template::Parse(it->second, it->first + ".hbs");
  };
  Value data = SampleData();
  // Inline definitions win over the lookup: the last row prints "x" although sources also has
  // "multi". Hash arguments are laid over the partial's context, so greeting with user and
  // name="Z" finds a name that user itself lacks.
  const Case cases[] = {
      {"{{> user}}", "<u></u>"},
      {"{{> user user}}", "<u>ada@example.com</u>"},
      {"{{#with user}}{{> user}}{{/with}}", "<u>ada@example.com</u>"},
      {"{{> greeting}}", "Hello Ada"},
      {"{{> greeting title=\"Dr\"}}", "Hello Ada (Dr)"},
      {"{{> greeting user name=\"Z\"}}", "Hello Z"},
      {"{{> \"clusters/missing\" cluster_id=7}} {{> clusters/missing cluster_id=8}}", "missing 7 missing 8"},
      {"{{> (lookup . \"which\")}}", "<u></u>"},
      {"<ul>\n  {{#each list}}\n  {{> item}}\n  {{/each}}\n</ul>", "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
      {"{{#> layout}}inner {{name}}{{/layout}}", "<main>inner Ada</main>"},
      {"{{#> nosuch}}fallback {{name}}{{/nosuch}}", "fallback Ada"},
      {"{{#*inline \"row\"}}({{.}}){{/inline}}{{#each list}}{{> row}}{{/each}}", "(a)(b)(c)"},
      {"{{#> nav-layout}}{{#*inline \"nav\"}}N{{/inline}}{{#*inline \"content\"}}C {{name}}{{/inline}}{{/nav-layout}}",
       "[N|C Ada]"},
      {"{{#each list as |x|}}{{> greeting name=x}}{{/each}}", "Hello aHello bHello c"},
      // Inline partials are visible in their whole program, even before
      // their definition.
      {"{{> late}}{{#*inline \"late\"}}L{{/inline}}", "L"},
      // A standalone partial indents every line it writes.
      {"<div>\n    {{> multi}}\n</div>", "<div>\n    one\n    two\n</div>"},
      {"{{#*inline \"multi\"}}x{{/inline}}{{> multi}}", "x"},
  };
  // Replaces the sample data with a smaller root. "which" holds the partial name that the (lookup
  // . "which") row computes, and without a title the plain greeting row ends after the name.
  data = Object{{"name", "Ada"},
                {"user", Object{{"email", "ada@example.com"}}},
                {"list", Array{"a", "b", "c"}},
                {"which", "user"}};
  for (const Case& c : cases) EXPECT_EQ(Render(c.tmpl, data, opts), c.want) << c.tmpl;

  base::Error err = RenderError("x\n {{> nosuch}}", data, opts);
  EXPECT_TRUE(err.Is(kErrMissingPartial));
  EXPECT_EQ(err.Text(), "t.hbs:2:2: the partial \"nosuch\" could not be found");

  err = RenderError("{{> self}}", data, opts);
  EXPECT_TRUE(err.Is(kErrTooDeep)) << err.Text();

  // A partial that is found but does not parse is reported as a missing partial too; its own parse
  // position must still appear somewhere in the text.
  err = RenderError("{{> broken}}", data, opts);
  EXPECT_TRUE(err.Is(kErrMissingPartial)) << err.Text();
  EXPECT_NE(err.Text().find("broken.hbs:1:1"), std::string::npos) << err.Text();

  err = RenderError("{{> fails}}", data, opts);
  EXPECT_TRUE(err.Is(kErrMissingHelper));
  EXPECT_EQ(err.Text(), "fails.hbs:1:1: missing helper \"nope\"");

  EXPECT_TRUE(RenderError("{{> user}}", data).Is(kErrMissingPartial));  // no lookup at all
  EXPECT_TRUE(RenderError("{{> @partial-block}}", data).Is(kErrMissingPartial));
}

TEST(TemplateTest, EvaluationErrors) {
  Value data = SampleData();
  struct ErrCase {
    const char* tmpl;
    // An empty error here means that only the text is compared, as for the misuse of built-in
    // blocks.
    base::Error kind;
    const char* text;
  };
  // The column is that of the failing call, not of the whole tag: in {{#if (nohelper 1)}} the
  // parenthesis is the seventh byte. In {{name (nohelper)}} the inner name has no arguments and is
  // just a missing value, so the error concerns the outer name.
  const ErrCase cases[] = {
      {"a\n  {{nohelper name}}", kErrMissingHelper, "t.hbs:2:3: missing helper \"nohelper\""},
      {"{{user.email 1}}", kErrMissingHelper, "t.hbs:1:1: missing helper \"user.email\""},
      {"{{#nohelper 1}}{{/nohelper}}", kErrMissingHelper, "t.hbs:1:1: missing helper \"nohelper\""},
      {"{{name (nohelper)}}", kErrMissingHelper, "t.hbs:1:1: missing helper \"name\""},
      {"{{#if (nohelper 1)}}{{/if}}", kErrMissingHelper, "t.hbs:1:7: missing helper \"nohelper\""},
      {"{{#if}}{{/if}}", base::Error(), "t.hbs:1:1: #if needs exactly one argument"},
      {"{{#each a b}}{{/each}}", base::Error(), "t.hbs:1:1: #each needs exactly one argument"},
      {"{{if yes}}", base::Error(), "t.hbs:1:1: \"if\" is a block helper: use {{#if ...}}"},
  };
  for (const ErrCase& c : cases) {
    base::Error err = RenderError(c.tmpl, data);
    EXPECT_EQ(err.Text(), c.text) << c.tmpl;
    if (c.kind) {
      EXPECT_TRUE(err.Is(c.kind)) << c.tmpl;
    }
  }
  // A missing value without arguments is not an error.
  EXPECT_EQ(Render("[{{nohelper}}]", data), "[]");

  // Deep nesting is refused, not a crash.
  std::string deep;
  // 300 levels exceed the default max_depth of 200 but still have to parse, because a refusal by
  // the parser would be kErrParse rather than kErrTooDeep. The root object is true, so every #with
  // enters its body.
  for (int i = 0; i < 300; ++i) deep += "{{#with this}}";
  for (int i = 0; i < 300; ++i) deep += "{{/with}}";
  EXPECT_TRUE(RenderError(deep, data).Is(kErrTooDeep));
}

TEST(TemplateTest, ParseErrorsCarryPosition) {
  struct ErrCase {
    const char* tmpl;
    int line, column;
    const char* message;
  };
  // An unclosed block is reported at its opening tag, while an unclosed tag is reported where the
  // text ends. For the second else, {{#if a}} takes 9 bytes and the first {{else}} 8, which puts
  // it at column 18.
  const ErrCase cases[] = {
      {"{{#if x}}", 1, 1, "unclosed '{{#if}}': expected '{{/if}}'"},
      {"a\n{{#if x}}{{/each}}", 2, 10, "'{{/each}}' does not match '{{#if}}' opened at line 2, column 1"},
      {"{{/if}}", 1, 1, "'{{/if}}' closes no open block"},
      {"{{else}}", 1, 1, "'{{else}}' outside a block"},
      {"{{#if a}}{{else}}{{else}}{{/if}}", 1, 18, "second '{{else}}' in '{{#if}}' opened at line 1, column 1"},
      {"{{name", 1, 7, "unclosed tag: expected '}}'"},
      {"x {{", 1, 5, "unclosed tag: expected '}}' but found end of template"},
      {"{{}}", 1, 3, "expected a name or an expression"},
      {"{{{name}}", 1, 10, "expected '}}}' but found end of template"},
      {"{{name}", 1, 8, "expected '}}' but found end of template"},
      {"{{!-- open", 1, 1, "unclosed comment: '{{!--' needs '--}}'"},
      {"{{! open", 1, 1, "unclosed comment: '{{!' needs '}}'"},
      {"{{f \"abc}}", 1, 5, "unclosed string literal"},
      {"{{f (g x}}", 1, 9, "expected ')' but found '}'"},
      {"{{f g)}}", 1, 6, "unexpected ')'"},
      {"{{f k=1 2}}", 1, 9, "positional argument after key=value arguments"},
      {"{{f k=}}", 1, 7, "expected a value for 'k='"},
      {"{{a.this}}", 1, 3, "invalid path 'a.this'"},
      {"{{a/../b}}", 1, 3, "invalid path 'a/../b'"},
      {"{{@}}", 1, 4, "expected a name but found '}'"},
      {"{{a.[b}}", 1, 5, "unclosed '[' in path"},
      {"{{#each x as | |}}{{/each}}", 1, 17, "'as | |' names no block parameter"},
      {"{{#each x as |a| y}}{{/each}}", 1, 18, "expected '}}' after block parameters but found 'y'"},
      {"{{#*decor}}{{/decor}}", 1, 1, "unsupported decorator 'decor'; only '*inline' is known"},
      {"{{> a b c}}", 1, 1, "a partial takes at most one context argument"},
      {"{{a\x01}}", 1, 4, "expected white space before character 0x01"},
  };
  for (const ErrCase& c : cases) {
    auto t = Template::Parse(c.tmpl, "page.html");
    ASSERT_FALSE(t) << c.tmpl;
    EXPECT_TRUE(t.error().Is(kErrParse)) << c.tmpl;
    const ParseError* pe = t.error().As<ParseError>();
    // ASSERT rather than EXPECT, since the pointer is dereferenced right below.
    ASSERT_NE(pe, nullptr) << c.tmpl;
    EXPECT_EQ(pe->line(), c.line) << c.tmpl << ": " << t.error().Text();
    EXPECT_EQ(pe->column(), c.column) << c.tmpl << ": " << t.error().Text();
    EXPECT_EQ(pe->message(), c.message) << c.tmpl;
  }
  auto t = Template::Parse("{{#if}}", "home/index.html");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "home/index.html:1:1: unclosed '{{#if}}': expected '{{/if}}'");
  // Without a name the text starts at the line number, with no leading colon.
  t = Template::Parse("{{#if}}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "1:1: unclosed '{{#if}}': expected '{{/if}}'");
}

// Malformed and odd inputs: each must parse or fail cleanly, and a template
// that parses must render or fail cleanly.
TEST(TemplateTest, MalformedInputsNeverCrash) {
  const char* inputs[] = {
      "{{", "}}", "{{{", "}}}", "{{{{}}}}", "{{~", "{{~}}", "{{~~}}", "{{#}}", "{{/}}", "{{^}}", "{{>}}", "{{&}}",
      "{{!}}", "{{!--}}", "{{!---}}", "{{!-- --}", "{{#if}}{{else}}{{/if}}", "{{#if a}}{{else if}}{{/if}}",
      "{{#if a}}{{else if b}}", "{{else if a}}", "{{^a}}{{else}}{{/a}}", "{{#a}}{{/a}}{{/a}}", "{{a b=c=d}}",
      "{{a (b (c (d)))}}", "{{a ()}}", "{{a )}}", "{{a (}}", "{{\"}}", "{{'}}", "{{a 'b}}", "{{[}}", "{{[]}}",
      "{{]}}", "{{..}}", "{{../..}}", "{{../../../../x}}", "{{./}}", "{{.../a}}", "{{a..b}}", "{{a//b}}",
      "{{@}}", "{{@.}}", "{{@../}}", "{{@root}}", "{{this/this}}", "{{#each}}{{/each}}", "{{#each a as}}{{/each}}",
      "{{#each a as |}}{{/each}}", "{{#each a as |b}}{{/each}}", "{{#> }}{{/}}", "{{#*inline}}{{/inline}}",
      "{{#*inline 1}}{{/inline}}", "{{> (a}}", "{{> @partial-block}}", "{{-1}}", "{{1.5.5}}", "{{a=1}}",
      "{{=a}}", "{{a ~}}", "{{~ a ~ }}", "\\{{", "\\\\{{", "{{a}}\\", "\xff\xfe{{\xff}}", "{{a\0b}}",
      "{{#if a}}{{#if b}}{{/if}}", "{{#with}}{{/with}}", "{{lookup}}", "{{lookup a}}", "{{{a}}", "{{{a}}}}",
      "{{&a}}}", "{{#if a}}x{{else}}y{{^}}z{{/if}}", "{{#a as |b c d e|}}{{/a}}", "{{a as |b|}}",
      "{{a.[b]c}}", "{{a.[b].[c]}}", "{{> a.b/c}}", "{{99999999999999999999}}", "{{a 99999999999999999999}}",
  };
  RenderOptions opts;
  opts.partials = [](std::string_view name) -> base::Result<Template> { return Template::Parse("{{x}}"); };
  Value data = SampleData();
  for (const char* in : inputs) {
    std::string src = in;
    // Both sides of the comparison are C strings cut at the NUL, so they match as "{{a". The
    // source is then rebuilt with its explicit length of 7 so that the NUL and the bytes after it
    // reach the parser.
    if (std::string_view(in) == "{{a\0b}}") src = std::string("{{a\0b}}", 7);
    auto t = Template::Parse(src);
    if (!t) {
      EXPECT_TRUE(t.error().Is(kErrParse)) << in << ": " << t.error().Text();
      EXPECT_FALSE(t.error().Text().empty());
      continue;
    }
    auto r = t->Render(data, opts);
    if (!r) {
      EXPECT_FALSE(r.error().Text().empty()) << in;
    }
  }
  std::string subs = "{{a";
  for (int i = 0; i < 200; ++i) subs += " (a";
  // The parentheses are balanced, so depth is the only thing wrong with this input.
  subs += std::string(200, ')') + "}}";
  auto deep = Template::Parse(subs);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("nested too deeply"), std::string::npos);
  std::string blocks;
  // The blocks are never closed, so getting the depth message instead of an unclosed-block error
  // shows that the limit applies while reading, before the end of the text.
  for (int i = 0; i < 600; ++i) blocks += "{{#a}}";
  deep = Template::Parse(blocks);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("nested too deeply"), std::string::npos);

  // Every prefix of a realistic template as well.
  std::string page =
      "{{#> layout title=\"x\"}}\n  {{~#each people as |p i|~}}\n    {{> row p idx=i}}{{{p.name}}}{{!-- c --}}\n"
      "  {{else if (lookup . 'x')}}{{@root.name}}\\{{x}}{{/each}}{{/layout}}";
  // Runs from the empty string up to and including the whole page. Parsing and rendering may each
  // fail here; only a crash or an escaping exception fails the test.
  for (size_t n = 0; n <= page.size(); ++n) {
    auto t = Template::Parse(page.substr(0, n));
    if (t) (void)t->Render(data, opts);
  }
}

// A data helper that renders a template by name, as a page's "partial"
// helper does: a template that includes itself through it must end in an
// error, not exhaust the stack.
TEST(TemplateTest, RecursionThroughHelperRendersIsBounded) {
  std::map<std::string, Template> box;
  box["loop"] = *Template::Parse("[{{partial \"loop\"}}]", "loop");
  box["leaf"] = *Template::Parse("leaf", "leaf");
  Object data;
  base::Error inner_err;
  Value table;
  data.Set("partial", Value::Func([&](const HelperOptions& o) -> base::Result<Value> {
    // Starts a separate render with default options, so only the depth carried over from the outer
    // render can end the recursion. table is captured by reference and is filled in below, before
    // anything is rendered.
    auto r = box[o.param(0).ToString()].Render(table);
    if (!r) {
      inner_err = r.error();
      return Value::Safe("Error rendering");  // the page goes on
    }
    return Value::Safe(*r);
  }));
  table = Value(data);
  EXPECT_EQ(Render("{{partial \"leaf\"}}", table), "leaf");
  auto r = box["loop"].Render(table);
  // The outermost render succeeds because the helper turned the innermost failure into text; the
  // depth error can be seen only through inner_err.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(inner_err.Is(kErrTooDeep)) << inner_err.Text();
}

// Random soups of template fragments, rendered with helpers that use their
// blocks and a partial lookup that parses more soup: nothing may crash, and
// every failure must carry a message.
TEST(TemplateTest, RandomFragmentSoup) {
  const char* frags[] = {"{{", "}}", "{{{", "}}}", "#if ", "#each ", "#with ", "/if", "/each", "else", " ", "~",
                         "^", ">", "#>", "(", ")", "\"", "'", "a", "b.c", "../", "@index", "@root", "=", "|",
                         " as |x|", "[", "]", "this", ".", "lookup", "#*inline \"p\"", "/inline", "!--", "--",
                         "!", "\n", "  ", "\\", "helper ", "#helper ", "/helper", "list", "1", "-2.5", "true",
                         "@partial-block", "&", "x=", "p"};
  Helpers helpers;
  helpers["helper"] = [](const HelperOptions& o) -> base::Result<Value> {
    // In a soup where the helper is not used as a block, Fn and Inverse both give "", so it is
    // harmless in any position.
    auto a = o.Fn(o.param(0));
    if (!a) return base::Fail(a.error());
    auto b = o.Inverse();
    if (!b) return base::Fail(b.error());
    return Value(*a + *b);
  };
  // A fixed start value makes every run produce the same soups, so a failure can be repeated. It
  // must not be zero, because the shifts and xors in next would then return zero forever.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  auto soup = [&]() {
    std::string s;
    // Gives 1 to 24 fragments per soup.
    size_t n = 1 + next() % 24;
    for (size_t i = 0; i < n; ++i) s += frags[next() % std::size(frags)];
    return s;
  };
  RenderOptions opts;
  opts.helpers = &helpers;
  // Partials draw from the same generator as the main loop, so every lookup also changes the soups
  // that follow. Many of them do not parse, which exercises failures in the middle of a render.
  opts.partials = [&](std::string_view) -> base::Result<Template> { return Template::Parse(soup(), "p"); };
  // The keys match names among the fragments, so that paths such as b.c, list and p reach real
  // values of different kinds, a function included.
  Value data = Object{{"a", Array{1, Object{{"b", 2}}}},
                      {"b", Object{{"c", "<c>"}}},
                      {"list", Array{"x", "y"}},
                      {"p", Value::Func([](const HelperOptions& o) -> base::Result<Value> { return o.param(0); })}};
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string src = soup();
    auto t = Template::Parse(src);
    if (!t) {
      EXPECT_TRUE(t.error().Is(kErrParse)) << src;
      continue;
    }
    ++parsed;
    auto r = t->Render(data, opts);
    if (!r) {
      EXPECT_FALSE(r.error().Text().empty()) << src;
    }
  }
  EXPECT_GT(parsed, 1000);  // the soup must exercise rendering too
}

// One parsed template rendered from several threads at once, each with its
// own data, must give each thread its own answer.
TEST(TemplateTest, SharedTemplateRendersConcurrently) {
  auto t = Template::Parse("{{#each items as |x i|}}{{#with ../who}}{{.}}{{/with}}{{x}}{{@index}};{{/each}}");
  ASSERT_TRUE(t);
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, n] {
      Value data = Object{{"who", "t" + std::to_string(n)}, {"items", Array{n, n + 1}}};
      for (int k = 0; k < 500; ++k) {
        auto r = t->Render(data);
        // From the second pass on, each result must equal the one before it; whether that value is
        // the right one is checked after the join.
        if (!r || (k > 0 && *r != got[n])) {
          got[n] = "mismatch";
          return;
        }
        got[n] = *r;
      }
    });
  }
  // Joining first makes the threads' writes visible here and rules out reading an element that is
  // still being written.
  for (auto& th : threads) th.join();
  for (int n = 0; n < 4; ++n) {
    std::string tn = "t" + std::to_string(n);
    // For n = 1 the items are 1 and 2, so the expected text is "t110;t121;": who, item, index and
    // a semicolon for each pass.
    EXPECT_EQ(got[n], tn + std::to_string(n) + "0;" + tn + std::to_string(n + 1) + "1;");
  }
}

TEST(TemplateTest, ParseOnceRenderMany) {
  auto t = Template::Parse("{{#each this}}{{.}}{{/each}}", "loop");
  ASSERT_TRUE(t);
  Template copy = *t;  // shares the parsed tree
  EXPECT_EQ(copy.name(), "loop");
  EXPECT_EQ(*t->Render(Array{1, 2}), "12");
  EXPECT_EQ(*copy.Render(Array{"x"}), "x");
  EXPECT_EQ(*Template().Render(Value()), "");
  std::string out = "prefix:";
  // An empty error converts to false, so EXPECT_FALSE means success; text already in out has to
  // stay in front of the rendered part.
  EXPECT_FALSE(t->RenderTo(out, Array{3}));
  EXPECT_EQ(out, "prefix:3");
}

}  // namespace
}  // namespace handlebars
