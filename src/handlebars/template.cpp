/*
 * Renders parsed Handlebars templates to text by walking their syntax tree. A Renderer goes
 * through a Program's nodes and appends to one output string; blocks, helpers and partials lead
 * back into the same walk, each level with its own Frame on the C++ stack. Frames link to their
 * parents, and that chain answers lookups of @-variables, block parameters, inline partials and
 * partial blocks, while a separate CtxLink chain answers "../". Helpers get a HelperOptions that
 * points back at the renderer and the calling frame, so they can render their block through Fn and
 * Inverse. Failures travel up as base::Error values; exceptions are turned into errors around
 * helper calls, the partial loader, parsing and the whole render.
 */
#include "handlebars/template.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "handlebars/ast.h"

namespace handlebars {

// Sentinels to compare against, not full messages. The code below attaches the last three as
// causes to errors with position and detail, so a caller can test the kind with Is(), as
// RenderPartial does with kErrMissingPartial.
const base::Error kErrParse = base::Error::New("template parse error");
const base::Error kErrMissingHelper = base::Error::New("missing helper");
const base::Error kErrMissingPartial = base::Error::New("missing partial");
const base::Error kErrTooDeep = base::Error::New("templates nested too deeply");

ParseError::ParseError(std::string name, int line, int column, std::string message)
    : name_(std::move(name)), line_(line), column_(column), message_(std::move(message)) {}

// Gives "page:3:7: message" for a named template and "3:7: message" for an unnamed one.
std::string ParseError::Text() const {
  if (name_.empty()) return fmt::format("{}:{}: {}", line_, column_, message_);
  return fmt::format("{}:{}:{}: {}", name_, line_, column_, message_);
}

namespace internal {

namespace {
// Gives Frame::template_name a target from the start, so it can be dereferenced without a null
// test, and lets Template::name() return a reference when there is no program.
const std::string kNoName;
// Stands in for absent values wherever a reference or non-null pointer must be returned.
const Value kNull;
// Nesting depth of rendering on this thread. Shared by every render on the
// thread, so a helper that renders another template (which renders the
// first one again...) is bounded as well.
thread_local int t_depth = 0;
}  // namespace

// The context stack that "../" walks: a new link is added only when a block
// renders with a context other than the current one.
struct CtxLink {
  // Links live on the stack of the call that renders the block, so a chain must not be kept after
  // that call returns.
  const Value* ctx;
  const CtxLink* up;
};

// One level of rendering: a program with its context, @-variables, block
// parameters, inline partials and partial block.
struct Frame {
  // The pointers here own nothing. They refer to values, programs and frames held by callers
  // further up the stack, which stay alive because rendering is synchronous.
  const Value* self = nullptr;
  const CtxLink* ctxs = nullptr;
  const Frame* parent = nullptr;
  const std::string* template_name = &kNoName;

  // @-variables introduced here: an iteration, and/or a helper's table.
  bool iter = false;
  // Meaningful when iter is set. For an object this is the position of the member, and key then
  // points at its name; for an array key stays null.
  int64_t index = 0;
  const std::string* key = nullptr;
  bool first = false, last = false;
  const Object* data = nullptr;

  // Block parameters (as |a b|).
  const std::vector<std::string>* bp_names = nullptr;
  // May be shorter than bp_names: a name without a value still hides outer names and reads as
  // null.
  std::span<const Value> bp_values;
  // A partial's root: block parameters of the caller are not visible.
  bool partial_root = false;

  // The program's own inline partials come first in FindInline, then extra_inlines, those declared
  // inside the block passed to a partial.
  const std::vector<InlinePartial>* inlines = nullptr;
  const std::vector<InlinePartial>* extra_inlines = nullptr;

  // The block given to a partial call, with the frame it was written in. It has to render against
  // that frame and not the partial's, so that its names resolve where the block stands.
  const Program* partial_block = nullptr;
  const Frame* partial_block_frame = nullptr;

  bool DefinesData() const { return iter || data != nullptr; }
};

// Extra state for a block entered by a helper or a built-in.
struct BlockArgs {
  // A default-constructed BlockArgs introduces no @-variables and no block parameter values, which
  // is what a plain conditional block needs.
  const Object* data = nullptr;
  std::span<const Value> block_params;
  bool iter = false;
  int64_t index = 0;
  const std::string* key = nullptr;
  bool first = false, last = false;
};

class Renderer {
 public:
  // Keeps references to both arguments, so the options and the root value must outlive the
  // renderer and any helper call made through it.
  Renderer(const RenderOptions& opts, const Value& root) : opts_(opts), root_(root) {}

  // The root frame does not add to t_depth. Starting from depth 0 with max_depth 1, the root and
  // one level inside it can render, and a second nested level fails.
  base::Error RenderRoot(const Program& prog, std::string& out) {
    CtxLink link{&root_, nullptr};
    Frame f;
    f.self = &root_;
    f.ctxs = &link;
    f.template_name = &prog.name;
    f.inlines = prog.inlines.empty() ? nullptr : &prog.inlines;
    return RenderBody(prog, f, out);
  }

  // Renders `prog` as the block of a helper called in frame `caller`.
  base::Result<std::string> RenderBlock(const Program& prog, const Frame& caller, const Value& ctx,
                                        const BlockArgs& args) {
    // The block goes into a string of its own because a helper may change or drop the text before
    // returning it. On error the partly rendered text is discarded.
    std::string out;
    if (base::Error err = Invoke(prog, caller, ctx, args, out)) return base::Fail(err);
    return out;
  }

  // Finds an @-variable by walking outwards from `f`, passing over the `skip` nearest frames that
  // define this name. The walk does not stop at partial_root, so a partial sees its caller's loop
  // variables although block parameters are hidden from it.
  Value LookupData(std::string_view name, const Frame& f, int skip) const {
    // Tested first, so a helper's data table cannot replace @root, and `skip` has no effect on it.
    if (name == "root") return root_;
    for (const Frame* p = &f; p; p = p->parent) {
      if (!p->DefinesData()) continue;
      bool has = false;
      Value v;
      if (p->iter) {
        if (name == "index") {
          v = Value(p->index), has = true;
        } else if (name == "first") {
          v = Value(p->first), has = true;
        } else if (name == "last") {
          v = Value(p->last), has = true;
        } else if (name == "key") {
          // Arrays are keyed by their index.
          v = p->key ? Value(*p->key) : Value(p->index), has = true;
        }
      }
      // Iteration values win over a data table in the same frame; the table is consulted for names
      // the iteration did not supply.
      if (!has && p->data) {
        if (const Value* d = p->data->Find(name)) v = *d, has = true;
      }
      if (has) {
        // Frames that lack the name use up no skip. For @../index in an #if inside two nested
        // loops, the #if frame is passed freely, the inner loop takes skip from 1 to 0, and the
        // outer loop's index is returned.
        if (skip-- > 0) continue;
        return v;
      }
    }
    // Data from the render options acts as the outermost table, whatever is left of `skip`.
    if (const Value* d = opts_.data.Find(name)) return *d;
    return Value();
  }

 private:
  // ---- errors ----

  static std::string Where(const Frame& f, const Call& c) {
    if (f.template_name->empty()) return fmt::format("{}:{}", c.line, c.column);
    return fmt::format("{}:{}:{}", *f.template_name, c.line, c.column);
  }

  // `c` may be null when no call position is at hand, as in Invoke for a block; the message then
  // carries at most the template name.
  base::Error TooDeep(const Frame& f, const Call* c) {
    std::string where = c ? Where(f, *c) + ": " : (f.template_name->empty() ? "" : *f.template_name + ": ");
    return base::Error::WithCause(
        fmt::format("{}templates nested deeper than {} levels (a partial that includes itself?)", where,
                    opts_.max_depth),
        kErrTooDeep);
  }

  // Counts a level through its scope, so t_depth is restored on early returns and exceptions
  // alike. Create it after the limit check: a refused level must not be counted.
  struct DepthGuard {
    DepthGuard() { ++t_depth; }
    ~DepthGuard() { --t_depth; }
  };

  // ---- programs ----

  base::Error Invoke(const Program& prog, const Frame& caller, const Value& ctx, const BlockArgs& args,
                     std::string& out) {
    // Checked before anything is built. With max_depth 2, levels entered at t_depth 0 and 1 pass,
    // and one entered at 2 is refused.
    if (t_depth >= opts_.max_depth) return TooDeep(caller, nullptr);
    DepthGuard guard;
    CtxLink link{&ctx, caller.ctxs};
    Frame f;
    f.self = &ctx;
    // When the context is the caller's own, as for #if, the caller's chain is reused, so "../"
    // inside the block means the same as outside it. Otherwise `link` adds one step; it is a
    // local, which is enough because RenderBody finishes before this returns.
    f.ctxs = ctx.SameAs(*caller.self) ? caller.ctxs : &link;
    f.parent = &caller;
    f.template_name = caller.template_name;
    f.iter = args.iter;
    f.index = args.index;
    f.key = args.key;
    f.first = args.first;
    f.last = args.last;
    f.data = args.data;
    // Without declared names bp_names stays null and FindBlockParam passes this frame by, whatever
    // values the helper supplied.
    if (!prog.block_params.empty()) {
      f.bp_names = &prog.block_params;
      f.bp_values = args.block_params;
    }
    f.inlines = prog.inlines.empty() ? nullptr : &prog.inlines;
    return RenderBody(prog, f, out);
  }

  base::Error RenderBody(const Program& prog, const Frame& f, std::string& out) {
    // Stops at the first error. Text already appended to `out` stays there, and it is up to the
    // callers to keep or drop it.
    for (const Node& n : prog.body) {
      switch (n.kind) {
        case Node::Kind::kContent:
          out += n.text;
          break;
        case Node::Kind::kMustache: {
          auto r = EvalCall(n.call, f, nullptr, nullptr, /*is_block=*/false);
          if (!r) return r.error();
          Append(out, r->value, n.escaped);
          break;
        }
        case Node::Kind::kBlock:
          if (base::Error err = RenderBlockNode(n, f, out)) return err;
          break;
        case Node::Kind::kPartial:
        case Node::Kind::kPartialBlock:
          if (base::Error err = RenderPartial(n, f, out)) return err;
          break;
      }
    }
    return {};
  }

  // Safe strings skip escaping even in an escaped mustache. Kinds not named here, such as doubles,
  // arrays and objects, are converted to text first and then escaped.
  static void Append(std::string& out, const Value& v, bool escape) {
    if (!escape || v.IsSafeString()) {
      v.AppendTo(out);
    } else if (v.IsString()) {
      AppendEscapedHtml(out, v.AsString());
    } else if (v.IsInt() || v.IsBool() || v.IsNull()) {
      v.AppendTo(out);  // nothing to escape
    } else {
      AppendEscapedHtml(out, v.ToString());
    }
  }

  // ---- values ----

  // The block parameter `name` visible from `f`, or nullptr.
  static const Value* FindBlockParam(std::string_view name, const Frame& f) {
    for (const Frame* p = &f; p; p = p->parent) {
      if (p->bp_names) {
        for (size_t i = 0; i < p->bp_names->size(); ++i) {
          // A declared name with no value yields kNull, not nullptr. The name therefore counts as
          // found and does not fall through to an outer parameter, a helper or a context member.
          if ((*p->bp_names)[i] == name) return i < p->bp_values.size() ? &p->bp_values[i] : &kNull;
        }
      }
      // The break comes after this frame's own names are checked, so what is cut off is the frames
      // of the partial's caller.
      if (p->partial_root) break;
    }
    return nullptr;
  }

  // Calls a function value met on a path with no arguments.
  base::Result<Value> CallBare(const Helper& fn, std::string_view name, const Frame& f, const Call* where) {
    HelperOptions o;
    o.name_ = name;
    o.context_ = f.self;
    o.renderer_ = this;
    o.frame_ = &f;
    return Invoke(fn, o, f, where);
  }

  // Common entry for helpers and function values. It counts a level, because a helper can recurse
  // through rendering, and turns whatever the function throws into an error result so that no
  // exception crosses the tree walk.
  base::Result<Value> Invoke(const Helper& fn, const HelperOptions& o, const Frame& f, const Call* where) {
    if (t_depth >= opts_.max_depth) return base::Fail(TooDeep(f, where));
    DepthGuard guard;
    try {
      return fn(o);
    } catch (...) {
      return base::Fail(base::FromCurrentException());
    }
  }

  // Resolves a path. Function values on the way are called; the last one
  // too when `call_last` is set.
  base::Result<Value> ResolvePath(const Expr& e, const Frame& f, bool call_last, const Call* where) {
    const Value* cur = nullptr;
    // Owns a value made during the walk (an @-variable or a function result), while `cur` may
    // point into it. It must live until the final copy is returned.
    Value hold;
    size_t i = 0;
    if (e.data) {
      // For an @-path the "../" count selects among frames that define the variable, not among
      // contexts.
      hold = LookupData(e.parts[0], f, e.depth);
      cur = &hold;
      // Block parameters apply to plain leading names; a scoped path or one with "../" goes
      // straight to the context.
      i = 1;
    } else if (!e.scoped && e.depth == 0 && !e.parts.empty() && (cur = FindBlockParam(e.parts[0], f))) {
      i = 1;
    } else {
      const CtxLink* l = f.ctxs;
      // Climbing past the outermost context yields null, not an error. With a single link, "../x"
      // moves to a null `up` and returns here.
      for (int d = 0; d < e.depth && l; ++d) l = l->up;
      if (!l) return Value();
      cur = l->ctx;
    }
    for (; i < e.parts.size(); ++i) {
      if (const Helper* fn = cur->AsFunction()) {
        // The function is named after the part that led to it: in a.b with `a` a function, i is 1
        // and the name is "a". At i == 0 the context itself is the function; i - 1 wraps to the
        // largest size_t, fails the range test and selects part 0.
        auto r = CallBare(*fn, e.parts[i - 1 < e.parts.size() ? i - 1 : 0], f, where);
        if (!r) return r;
        hold = std::move(*r);
        cur = &hold;
      }
      const Value* next = cur->Find(e.parts[i]);
      if (!next) {
        // Reached after the member lookup failed, so a real member called "length" wins. For
        // strings this counts bytes, not characters.
        if (e.parts[i] == "length" && (cur->IsArray() || cur->IsString())) {
          return Value(static_cast<int64_t>(cur->IsArray() ? cur->AsArray().size() : cur->AsString().size()));
        }
        return Value();
      }
      cur = next;
    }
    if (call_last) {
      if (const Helper* fn = cur->AsFunction()) {
        std::string_view name = e.parts.empty() ? std::string_view() : std::string_view(e.parts.back());
        return CallBare(*fn, name, f, where);
      }
    }
    return *cur;
  }

  base::Result<Value> EvalExpr(const Expr& e, const Frame& f, const Call& where) {
    switch (e.kind) {
      case Expr::Kind::kLiteral:
        return e.literal;
      case Expr::Kind::kSubExpr: {
        auto r = EvalCall(*e.sub, f, nullptr, nullptr, false);
        if (!r) return base::Fail(r.error());
        return std::move(r->value);
      }
      case Expr::Kind::kPath:
        // The last function on a path is left uncalled, so a helper can receive a function as an
        // argument. Builtin calls such a value itself.
        return ResolvePath(e, f, false, &where);
    }
    return Value();
  }

  // Evaluates positional arguments and then hash values, all in the calling frame, and stops at
  // the first failure, in which case the helper is not run.
  base::Error EvalArgs(const Call& c, const Frame& f, HelperOptions& o) {
    o.params_.reserve(c.params.size());
    for (const Expr& p : c.params) {
      auto v = EvalExpr(p, f, c);
      if (!v) return v.error();
      o.params_.push_back(std::move(*v));
    }
    for (const HashArg& h : c.hash) {
      auto v = EvalExpr(h.value, f, c);
      if (!v) return v.error();
      o.hash_.Set(h.key, std::move(*v));
    }
    return {};
  }

  struct CallResult {
    Value value;
    // RenderBlockNode depends on this: a helper's result is the block's output, whereas a plain
    // value decides how the block is rendered as a section.
    bool from_helper = false;  // a helper or function made it (not a plain value)
  };

  // Returns a pointer into the options' map, so the entry must stay in place until the call ends.
  const Helper* FindHelper(std::string_view name) const {
    if (!opts_.helpers) return nullptr;
    auto it = opts_.helpers->find(name);
    return it == opts_.helpers->end() ? nullptr : &it->second;
  }

  // These names are defaults. Both places that ask look for a registered helper first, so
  // registering "if" replaces the built-in one.
  static bool IsBuiltin(std::string_view name) {
    return name == "if" || name == "unless" || name == "each" || name == "with" || name == "lookup";
  }

  // `prog` and `inv` are null for calls that are not blocks, and either may be null for a block
  // lacking that part; Fn and Inverse then give an empty string.
  base::Result<CallResult> CallHelper(const Helper& fn, std::string_view name, const Call& c, const Frame& f,
                                      const Program* prog, const Program* inv) {
    HelperOptions o;
    o.name_ = name;
    o.context_ = f.self;
    o.renderer_ = this;
    o.frame_ = &f;
    o.program_ = prog;
    o.inverse_ = inv;
    if (base::Error err = EvalArgs(c, f, o)) return base::Fail(err);
    auto r = Invoke(fn, o, f, &c);
    if (!r) return base::Fail(r.error());
    return CallResult{std::move(*r), true};
  }

  // Evaluates a call: a helper, a built-in, a function value or a plain
  // value. For blocks, `prog` and `inv` are the block's parts.
  base::Result<CallResult> EvalCall(const Call& c, const Frame& f, const Program* prog, const Program* inv,
                                    bool is_block) {
    // Order of resolution for a simple name: block parameter, registered helper, built-in, then a
    // member of the context. Changing it changes which meaning wins when names collide.
    const Expr& h = c.head;
    bool has_args = !c.params.empty() || !c.hash.empty();
    if (h.kind == Expr::Kind::kSubExpr) {
      auto v = EvalCall(*h.sub, f, nullptr, nullptr, false);
      if (!v) return v;
      if (const Helper* fn = v->value.AsFunction()) return CallHelper(*fn, "", c, f, prog, inv);
      if (has_args) return base::Fail(MissingHelper(f, c, h.original));
      return CallResult{std::move(v->value), false};
    }
    // Declared at function scope because `path` may point at it until the end.
    Expr as_path;
    const Expr* path = &h;
    if (h.kind == Expr::Kind::kLiteral) {
      // {{"name"}} and {{0}} name a member.
      as_path.parts.push_back(h.original);
      path = &as_path;
    }
    // A block parameter makes the name not simple, which skips helpers and built-ins of the same
    // name.
    bool simple = path->IsSimpleName() && !FindBlockParam(path->parts[0], f);
    if (simple) {
      const std::string& name = path->parts[0];
      if (const Helper* fn = FindHelper(name)) return CallHelper(*fn, name, c, f, prog, inv);
      if (name == "lookup" && has_args) return Lookup(c, f);
      // Needs arguments to trigger: {{if x}} is an error, but a bare {{if}} goes on to read a
      // member named "if".
      if (IsBuiltin(name) && name != "lookup" && has_args && !is_block) {
        return base::Fail(base::Error::New(
            fmt::format("{}: \"{}\" is a block helper: use {{{{#{} ...}}}}", Where(f, c), name, name)));
      }
    }
    // The value is resolved without calling it, so that a function found there can receive the
    // arguments and block parts. A non-function with arguments is a missing helper; without
    // arguments it becomes the value of the section.
    if (has_args || is_block) {
      auto v = ResolvePath(*path, f, false, &c);
      if (!v) return base::Fail(v.error());
      if (const Helper* fn = v->AsFunction()) {
        std::string_view name = path->parts.empty() ? std::string_view() : std::string_view(path->parts.back());
        return CallHelper(*fn, simple ? name : std::string_view(), c, f, prog, inv);
      }
      if (has_args) return base::Fail(MissingHelper(f, c, path->original));
      return CallResult{std::move(*v), false};
    }
    // No arguments and no block: a function at the end is called here, and an unknown name gives
    // null without an error.
    auto v = ResolvePath(*path, f, true, &c);
    if (!v) return base::Fail(v.error());
    return CallResult{std::move(*v), false};
  }

  base::Error MissingHelper(const Frame& f, const Call& c, std::string_view name) {
    return base::Error::WithCause(fmt::format("{}: missing helper \"{}\"", Where(f, c), name), kErrMissingHelper);
  }

  base::Result<CallResult> Lookup(const Call& c, const Frame& f) {
    if (c.params.size() != 2) {
      return base::Fail(fmt::format("{}: lookup needs two arguments, an object and a key", Where(f, c)));
    }
    auto obj = EvalExpr(c.params[0], f, c);
    if (!obj) return base::Fail(obj.error());
    auto key = EvalExpr(c.params[1], f, c);
    if (!key) return base::Fail(key.error());
    // The key is converted to text first, so a number and its text form look up the same member.
    // Marking the result as made by a helper makes a block call write it instead of treating it as
    // a section.
    return CallResult{obj->Get(key->ToString()), true};
  }

  // ---- blocks ----

  base::Error RenderBlockNode(const Node& n, const Frame& f, std::string& out) {
    const Call& c = n.call;
    const Program* prog = n.program.get();
    const Program* inv = n.inverse.get();
    // Repeats EvalCall's precedence for the four block built-ins, which need the whole node. They
    // come here even without arguments, so that Builtin can report the wrong count.
    if (c.head.IsSimpleName() && !FindBlockParam(c.head.parts[0], f)) {
      const std::string& name = c.head.parts[0];
      if (!FindHelper(name) && IsBuiltin(name) && name != "lookup") return Builtin(name, n, f, out);
    }
    auto r = EvalCall(c, f, prog, inv, true);
    if (!r) return r.error();
    if (r->from_helper) {
      // Helper output for a block is written as it is, with no HTML escaping, since it normally
      // contains markup that the block itself rendered.
      r->value.AppendTo(out);
      return {};
    }
    // A section over a plain value.
    const Value& v = r->value;
    // True keeps the current context; null, false and an empty array render the inverse. Anything
    // else becomes the new context, including 0 and an empty string, so a section over 0 renders
    // its body where #if would not.
    if (v.IsBool() && v.AsBool()) return Part(prog, f, *f.self, {}, out);
    if (v.IsNull() || (v.IsBool() && !v.AsBool())) return Part(inv, f, *f.self, {}, out);
    if (v.IsArray()) {
      if (v.AsArray().empty()) return Part(inv, f, *f.self, {}, out);
      return EachArray(v.AsArray(), prog, f, out);
    }
    return Part(prog, f, v, {}, out);
  }

  // A missing part, such as a block without {{else}}, renders nothing and is not an error.
  base::Error Part(const Program* p, const Frame& f, const Value& ctx, const BlockArgs& args, std::string& out) {
    if (!p) return {};
    return Invoke(*p, f, ctx, args, out);
  }

  base::Error Builtin(const std::string& name, const Node& n, const Frame& f, std::string& out) {
    const Call& c = n.call;
    if (c.params.size() != 1) {
      return base::Error::New(fmt::format("{}: #{} needs exactly one argument", Where(f, c), name));
    }
    auto v = EvalExpr(c.params[0], f, c);
    if (!v) return v.error();
    // EvalExpr leaves functions uncalled, so the value they yield must be fetched before its truth
    // or type is tested.
    if (const Helper* fn = v->AsFunction()) {
      auto r = CallBare(*fn, "", f, &c);
      if (!r) return r.error();
      v = std::move(*r);
    }
    const Program* prog = n.program.get();
    const Program* inv = n.inverse.get();
    if (name == "if" || name == "unless") {
      bool truthy = v->Truthy();
      // includeZero matters just for a numeric zero: {{#if 0 includeZero=true}} takes the main
      // part. Other falsy values such as null are unaffected, and the option is not evaluated for
      // them.
      if (!truthy && v->IsNumber() && v->AsDouble() == 0) {
        for (const HashArg& h : c.hash) {
          if (h.key != "includeZero") continue;
          auto z = EvalExpr(h.value, f, c);
          if (!z) return z.error();
          truthy = z->Truthy();
        }
      }
      // Inverted after includeZero is applied, so the option also works for #unless.
      if (name == "unless") truthy = !truthy;
      return Part(truthy ? prog : inv, f, *f.self, {}, out);
    }
    if (name == "with") {
      if (v->IsEmpty()) return Part(inv, f, *f.self, {}, out);
      BlockArgs args;
      // The span refers to `v` itself, offering the new context as the one block parameter; `v`
      // outlives the render.
      args.block_params = std::span<const Value>(&*v, 1);
      return Part(prog, f, *v, args, out);
    }
    // each
    if (v->IsArray() && !v->AsArray().empty()) return EachArray(v->AsArray(), prog, f, out);
    if (v->IsObject() && !v->AsObject().empty()) {
      const Object& o = v->AsObject();
      if (!prog) return {};
      int64_t i = 0;
      int64_t last = static_cast<int64_t>(o.size()) - 1;
      for (const auto& [k, e] : o) {
        // The parameters are value then key, as in "as |value key|". The array, `args` and the key
        // pointer need to last just for this iteration, because Invoke completes the body before
        // returning.
        Value bps[2] = {e, Value(k)};
        BlockArgs args;
        args.iter = true;
        args.index = i;
        args.key = &k;
        args.first = i == 0;
        args.last = i == last;
        args.block_params = bps;
        if (base::Error err = Invoke(*prog, f, e, args, out)) return err;
        ++i;
      }
      return {};
    }
    // Reached for empty arrays and objects and for values that cannot be iterated; each of these
    // renders the inverse.
    return Part(inv, f, *f.self, {}, out);
  }

  base::Error EachArray(const Array& a, const Program* prog, const Frame& f, std::string& out) {
    if (!prog) return {};
    // Signed arithmetic makes an empty array give last == -1 and no iterations, where an unsigned
    // size would wrap. For three elements last is 2, so @last is true at i == 2.
    int64_t last = static_cast<int64_t>(a.size()) - 1;
    Value bps[2];
    for (int64_t i = 0; i <= last; ++i) {
      BlockArgs args;
      args.iter = true;
      args.index = i;
      args.first = i == 0;
      args.last = i == last;
      // Unless names are declared, nothing can read the values, so filling them for each element
      // is skipped.
      if (!prog->block_params.empty()) {
        bps[0] = a[i];
        bps[1] = Value(i);
        args.block_params = bps;
      }
      if (base::Error err = Invoke(*prog, f, a[i], args, out)) return err;
    }
    return {};
  }

  // ---- partials ----

  static const Program* FindInline(std::string_view name, const Frame& f) {
    // The nearest frame wins, so an inline partial in an inner block hides one of the same name
    // further out.
    for (const Frame* p = &f; p; p = p->parent) {
      for (const auto* list : {p->inlines, p->extra_inlines}) {
        if (!list) continue;
        for (const InlinePartial& ip : *list) {
          if (ip.name == name) return ip.program.get();
        }
      }
    }
    return nullptr;
  }

  base::Error RenderPartial(const Node& n, const Frame& f, std::string& out) {
    const Call& c = n.call;
    const Expr& h = c.head;
    std::string name;
    // The partial's name may be computed by a sub-expression; otherwise it is taken from the
    // literal or the text as written and is not looked up in the context.
    if (h.kind == Expr::Kind::kSubExpr) {
      auto v = EvalCall(*h.sub, f, nullptr, nullptr, false);
      if (!v) return v.error();
      name = v->value.ToString();
    } else if (h.kind == Expr::Kind::kLiteral) {
      name = h.literal.IsString() ? h.literal.AsString() : h.original;
    } else {
      name = h.original;
    }

    // The context: the argument or the current one, extended by the hash.
    Value ctx = *f.self;
    if (!c.params.empty()) {
      auto v = EvalExpr(c.params[0], f, c);
      if (!v) return v.error();
      ctx = std::move(*v);
    }
    if (!c.hash.empty()) {
      // Works on a separate object so the caller's context is not altered: {a: 1} with b=2 gives
      // the partial {a: 1, b: 2}. A context that is not an object is replaced by one holding just
      // the hash. Hash values are evaluated in the caller's frame, not in the object being built.
      Object o = ctx.IsObject() ? ctx.AsObject() : Object();
      for (const HashArg& ha : c.hash) {
        auto v = EvalExpr(ha.value, f, c);
        if (!v) return v.error();
        o.Set(ha.key, std::move(*v));
      }
      ctx = Value(std::move(o));
    }

    // Counted here because a partial's body goes to RenderBody directly, not through Invoke. A
    // partial thus costs one level, while @partial-block and fallback content cost two, as they
    // also pass through Invoke.
    if (t_depth >= opts_.max_depth) return TooDeep(f, &c);
    DepthGuard guard;

    if (name == "@partial-block") {
      for (const Frame* p = &f; p; p = p->parent) {
        if (!p->partial_block) continue;
        return WithIndent(n.indent, out, [&](std::string& o) {
          // Renders with the context of this call but in the frame where the block was written. A
          // {{> @partial-block}} inside that block is therefore searched for from the outer frame
          // and finds an enclosing block, not itself again.
          return Invoke(*p->partial_block, *p->partial_block_frame, ctx, {}, o);
        });
      }
      return base::Error::WithCause(fmt::format("{}: no partial block to render for {{{{> @partial-block}}}}", Where(f, c)),
                                    kErrMissingPartial);
    }

    // Inline partials take precedence over the loader, which is not called when one is found.
    const Program* prog = FindInline(name, f);
    // Keeps a loaded template alive while `prog`, and template_name below, point into its program.
    Template holder;
    if (!prog) {
      base::Error lookup_err;
      if (opts_.partials) {
        base::Result<Template> t;
        try {
          t = opts_.partials(name);
        } catch (...) {
          t = base::Fail(base::FromCurrentException());
        }
        if (t && t->program_) {
          holder = std::move(*t);
          prog = holder.program_.get();
        } else if (!t) {
          lookup_err = t.error();
        }
      }
      if (!prog) {
        if (n.kind == Node::Kind::kPartialBlock) {
          // The block is the fallback content.
          return Part(n.program.get(), f, ctx, {}, out);
        }
        std::string text = fmt::format("{}: the partial \"{}\" could not be found", Where(f, c), name);
        // A loader that merely reports kErrMissingPartial adds nothing to the message; the text of
        // another failure is appended so that its reason is not lost.
        if (lookup_err && !lookup_err.Is(kErrMissingPartial)) text += ": " + lookup_err.Text();
        return base::Error::WithCause(std::move(text), kErrMissingPartial);
      }
    }

    CtxLink link{&ctx, f.ctxs};
    Frame pf;
    pf.self = &ctx;
    // Same rule as in Invoke: a changed context adds one "../" step leading to the caller's
    // context, an unchanged one adds none.
    pf.ctxs = ctx.SameAs(*f.self) ? f.ctxs : &link;
    pf.parent = &f;
    pf.partial_root = true;
    // Positions in errors must match their source: a loaded partial uses its own name, while an
    // inline one keeps the name of the caller's template.
    pf.template_name = holder.program_ ? &holder.program_->name : f.template_name;
    pf.inlines = prog->inlines.empty() ? nullptr : &prog->inlines;
    if (n.kind == Node::Kind::kPartialBlock) {
      pf.partial_block = n.program.get();
      pf.partial_block_frame = &f;
      // Lets a layout call inline partials that its caller declared inside the block. They are
      // searched after the layout's own.
      if (n.program && !n.program->inlines.empty()) pf.extra_inlines = &n.program->inlines;
    }
    return WithIndent(n.indent, out, [&](std::string& o) { return RenderBody(*prog, pf, o); });
  }

  // Runs `fn` to render into `out`, indenting every line it writes by
  // `indent` (a partial standing alone on an indented line).
  template <class F>
  static base::Error WithIndent(const std::string& indent, std::string& out, F&& fn) {
    // Without an indent the text goes straight to `out` and no temporary string is needed.
    if (indent.empty()) return fn(out);
    std::string tmp;
    base::Error err = fn(tmp);
    size_t line = 0;
    // With a two-space indent, "a\nb\n" becomes "  a\n  b\n": each piece runs through its newline,
    // and nothing is added after the last one. Blank lines are indented too. Nested partials add
    // up, since the inner result is already in `tmp` when the outer indent is applied.
    while (line < tmp.size()) {
      size_t nl = tmp.find('\n', line);
      size_t end = nl == std::string::npos ? tmp.size() : nl + 1;
      out += indent;
      out.append(tmp, line, end - line);
      line = end;
    }
    // Returned after copying, so text written before a failure reaches `out` just as it does
    // without an indent.
    return err;
  }

  const RenderOptions& opts_;
  const Value& root_;
};

}  // namespace internal

// ---- HelperOptions ----

const Value& HelperOptions::param(size_t i) const { return i < params_.size() ? params_[i] : internal::kNull; }

// Returns a null value for an absent key, so a helper cannot tell it from a key passed as null.
const Value& HelperOptions::hash(std::string_view key) const {
  const Value* v = hash_.Find(key);
  return v ? *v : internal::kNull;
}

// Looks up from the frame that called the helper. The frame and renderer are borrowed, so the
// options must not be used after the helper returns.
Value HelperOptions::data(std::string_view name) const {
  if (!renderer_) return Value();
  return renderer_->LookupData(name, *static_cast<const internal::Frame*>(frame_), 0);
}

size_t HelperOptions::block_param_count() const { return program_ ? program_->block_params.size() : 0; }

// Passing the current context keeps "../" unchanged inside the block, as Invoke then adds no
// context link.
base::Result<std::string> HelperOptions::Fn() const { return Fn(*context_); }

base::Result<std::string> HelperOptions::Fn(const Value& context, const Object* data,
                                            std::span<const Value> block_params) const {
  // A call without a block gives an empty string, so a helper can be written to serve both forms.
  if (!program_ || !renderer_) return std::string();
  internal::BlockArgs args;
  // The table's entries become @-variables inside the block. `data` and `block_params` are read
  // during this call and need not live longer.
  args.data = data;
  args.block_params = block_params;
  return renderer_->RenderBlock(*program_, *static_cast<const internal::Frame*>(frame_), context, args);
}

base::Result<std::string> HelperOptions::Inverse() const { return Inverse(*context_); }

base::Result<std::string> HelperOptions::Inverse(const Value& context, const Object* data,
                                                 std::span<const Value> block_params) const {
  if (!inverse_ || !renderer_) return std::string();
  internal::BlockArgs args;
  args.data = data;
  args.block_params = block_params;
  return renderer_->RenderBlock(*inverse_, *static_cast<const internal::Frame*>(frame_), context, args);
}

// ---- Template ----

base::Result<Template> Template::Parse(std::string_view source, std::string_view name) {
  try {
    auto p = internal::ParseProgram(source, name);
    if (!p) return base::Fail(p.error());
    Template t;
    // Held as a shared pointer to const: rendering does not alter the tree, and each holder of the
    // pointer keeps it alive.
    t.program_ = std::shared_ptr<const internal::Program>(std::move(*p));
    return t;
  } catch (...) {
    return base::Fail(base::FromCurrentException());
  }
}

// Appends to `out` without clearing it. On failure the text rendered so far remains, which Render
// avoids by dropping its own string. A Template with no program renders nothing and succeeds.
base::Error Template::RenderTo(std::string& out, const Value& context, const RenderOptions& options) const {
  if (!program_) return {};
  try {
    internal::Renderer r(options, context);
    return r.RenderRoot(*program_, out);
  } catch (...) {
    return base::FromCurrentException();
  }
}

base::Result<std::string> Template::Render(const Value& context, const RenderOptions& options) const {
  std::string out;
  if (base::Error err = RenderTo(out, context, options)) return base::Fail(err);
  return out;
}

const std::string& Template::name() const { return program_ ? program_->name : internal::kNoName; }

}  // namespace handlebars
