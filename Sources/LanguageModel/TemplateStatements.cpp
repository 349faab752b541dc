// Running a chat template's statements: scopes, output, loops with their controls, assignments,
// macros and call blocks.

#include "LanguageModel/Internal/StackRoom.hpp"
#include "LanguageModel/Internal/TemplateRenderer.hpp"

#include <algorithm>

namespace vkl::lm::detail {

// Puts the globals in the first frame, with built-in functions before the context's entries, so a
// context key named `range` replaces the built-in.
std::string Renderer::run(const Body &body, const nlohmann::json &context) {
  if (!context.is_object())
    throw ChatTemplateError("chat template context: not an object");
  Frame globals;
  globals.serial = nextSerial_++;
  for (const char *name : {"raise_exception", "namespace", "range", "strftime_now"})
    globals.names[name] = Value::function(name);
  for (const auto &[key, value] : context.items())
    globals.names[key] = fromJSON(value, 0);
  frames_.push_back(std::move(globals));
  std::string out;
  render(body, out);
  return out;
}

// ---- Names and scopes

Value Renderer::lookup(const std::string &name) const {
  // Follows parent links, not the order of the stack: a macro sees the scope it was defined in,
  // not the locals of its caller. The search ends at a frame whose parent is npos.
  for (std::size_t i = frames_.size() - 1; i != std::string::npos; i = frames_[i].parent)
    if (const auto found = frames_[i].names.find(name); found != frames_[i].names.end())
      return found->second;
  return Value::undefinedNamed(name);
}

// Writes to the innermost frame only and never changes an outer variable of the same name. An `if`
// pushes no frame, so what it sets remains visible after it; what a loop body sets does not.
void Renderer::assign(const std::string &name, Value value) {
  frames_.back().names[name] = std::move(value);
}

void Renderer::pushFrame(std::size_t parent) {
  Frame frame;
  frame.parent = parent;
  frame.serial = nextSerial_++;
  frames_.push_back(std::move(frame));
}

// Finds the frame a macro was defined in by its serial. An index would not do, since another frame
// can take the same place on the stack later.
std::size_t Renderer::frameOf(std::uint64_t serial, const std::string &macro, int line) const {
  for (std::size_t i = frames_.size(); i-- > 0;)
    if (frames_[i].serial == serial)
      return i;
  fail(line, "macro '" + macro + "' is called after the block that defined it has ended");
}

void Renderer::tooDeep(int line) const {
  fail(line, "the template nests too deep (more than " + std::to_string(budget.limits.depth) +
                 " levels)");
}

void Renderer::checkStack(int line) const {
  if (stackRunsLow())
    fail(line, "the template nests too deep for the stack of the thread rendering it");
}

// ---- Statements

void Renderer::render(const Body &body, std::string &out) {
  for (const auto &statement : body) {
    execute(*statement, out);
    // After a `break` or `continue`, each enclosing render returns early in turn until runLoop
    // clears the flag.
    if (control_ != LoopControl::none)
      return;
  }
}

void Renderer::append(std::string &out, const std::string &text, int line) {
  // Checked before appending, so the buffer never grows past the limit. Text gathered for blocks
  // and macros passes through here as well, each buffer measured by itself.
  if (out.size() + text.size() > budget.limits.outputBytes)
    fail(line,
         "the template's output passes " + std::to_string(budget.limits.outputBytes) + " bytes");
  out += text;
}

void Renderer::execute(const Statement &s, std::string &out) {
  budget.step(s.line);
  checkStack(s.line);
  switch (s.kind) {
  case Statement::Kind::text:
    append(out, s.text, s.line);
    return;
  case Statement::Kind::output:
    append(out, str(evaluate(*s.expression), s.line), s.line);
    return;
  case Statement::Kind::ifBlock:
    // Conditions are evaluated in order up to the first true one; the later ones are not evaluated
    // at all.
    for (const auto &[condition, body] : s.branches)
      if (truthy(evaluate(*condition))) {
        render(body, out);
        return;
      }
    render(s.otherwise, out);
    return;
  case Statement::Kind::forBlock:
    runLoop(s, out);
    return;
  case Statement::Kind::set:
    setValue(s, evaluate(*s.expression));
    return;
  case Statement::Kind::setBlock:
  case Statement::Kind::filterBlock: {
    // The body renders into a buffer of its own, so nothing gets to the output before the filters
    // have run.
    std::string text;
    render(s.body, text);
    // A loop left from inside the block takes the block's text with it.
    if (control_ != LoopControl::none)
      return;
    Value value = filterChain(s.filters, builtText(std::move(text), s.line));
    if (s.kind == Statement::Kind::setBlock)
      assign(s.targets[0], std::move(value));
    else
      append(out, str(value, s.line), s.line);
    return;
  }
  case Statement::Kind::macro:
    // The value points at the definition inside the parsed template, which must therefore outlive
    // it, and records the serial of the current frame for frameOf.
    assign(s.macro->name, Value::macroOf(s.macro.get(), frames_.back().serial));
    return;
  case Statement::Kind::callBlock:
    callBlock(s, out);
    return;
  case Statement::Kind::breakLoop:
    // Only raises the flag; the unwinding is done by render and runLoop.
    control_ = LoopControl::breaking;
    return;
  case Statement::Kind::continueLoop:
    control_ = LoopControl::continuing;
    return;
  }
}

void Renderer::setValue(const Statement &s, Value value) {
  if (s.attribute.empty()) {
    assign(s.targets[0], std::move(value));
    return;
  }
  // The copy still refers to the namespace's own map, so the write below is seen through every
  // holder. That is how a loop body can carry a value out of its scope.
  const Value target = lookup(s.targets[0]);
  if (target.kind != Value::Kind::nameSpace)
    fail(s.line, "cannot set an attribute of '" + s.targets[0] + "', which is no namespace");
  checkStorable(value, s.line);
  // The search below is linear, so larger namespaces cost more: 80 entries add 10 steps, fewer
  // than 8 add none.
  budget.step(s.line, target.map->size() / 8);
  for (auto &entry : *target.map)
    if (entry.first == s.attribute) {
      entry.second = std::move(value);
      return;
    }
  target.map->emplace_back(s.attribute, std::move(value));
}

// A single name takes the item whole, even if it is a list. Several names unpack it and need an
// exact match: `k, v` fails on an item of three parts.
void Renderer::bindTargets(const Statement &s, const Value &item) {
  if (s.targets.size() == 1) {
    assign(s.targets[0], item);
    return;
  }
  const Items parts = iterate(item, s.line);
  if (parts.size() != s.targets.size())
    fail(s.line, "cannot unpack " + std::to_string(parts.size()) + " values into " +
                     std::to_string(s.targets.size()) + " names");
  for (std::size_t i = 0; i < s.targets.size(); ++i)
    assign(s.targets[i], parts[i]);
}

void Renderer::runLoop(const Statement &s, std::string &out) {
  Items items = iterate(evaluate(*s.expression), s.line);
  if (s.condition) {
    // The filter runs over all items before the first pass, in a scope that is dropped afterwards.
    // The loop's length therefore counts only kept items: [1, 2, 3, 4] with `if x > 2` gives 2.
    // `loop` in the condition means an outer loop's.
    pushFrame(frames_.size() - 1);
    List kept;
    for (const auto &item : items) {
      budget.step(s.line);
      bindTargets(s, item);
      if (truthy(evaluate(*s.condition)))
        kept.push_back(item);
    }
    frames_.pop_back();
    items = {std::make_shared<const List>(std::move(kept)), 0};
  }
  const auto length = static_cast<std::int64_t>(items.size());
  // The else branch runs unless a pass reached the end of the body (break and continue skip
  // it), as the template language has it.
  bool completed = false;
  pushFrame(frames_.size() - 1);
  // The names a pass binds keep their places from pass to pass; only the values change.
  Value &loopSlot = frames_.back().names["loop"];
  // With one target, each pass writes straight through this pointer instead of looking the name
  // up. The clean-up below spares `loop` and the targets, so both slots stay valid.
  Value *targetSlot = s.targets.size() == 1 ? &frames_.back().names[s.targets[0]] : nullptr;
  for (std::int64_t i = 0; i < length; ++i) {
    budget.step(s.line, stepsPerPass);
    {
      // Each pass has a scope of its own: what one sets, the next does not see, and the
      // macros it defines end with it.
      Frame &frame = frames_.back();
      // A frame with more names than the targets and `loop` holds something the last pass set;
      // otherwise the sweep is skipped.
      if (frame.names.size() > s.targets.size() + 1)
        std::erase_if(frame.names, [&](const auto &entry) {
          return entry.first != "loop" &&
                 std::find(s.targets.begin(), s.targets.end(), entry.first) == s.targets.end();
        });
      // The new serial makes frameOf refuse a macro kept from an earlier pass, although the frame
      // is still in the same place.
      frame.serial = nextSerial_++;
    }
    if (targetSlot)
      *targetSlot = items[static_cast<std::size_t>(i)];
    else
      bindTargets(s, items[static_cast<std::size_t>(i)]);
    // Moved on in place unless the template kept the last pass's `loop` somewhere.
    if (loopSlot.kind == Value::Kind::loop && loopSlot.extra.use_count() == 1)
      loopSlot.extra->bounds[0] = i;
    else
      loopSlot = Value::loopOf(items.list, items.from, i, length);
    render(s.body, out);
    if (control_ == LoopControl::breaking) {
      control_ = LoopControl::none;
      break;
    }
    // Once true it stays true: a normal first pass followed by `break` in the second skips the
    // else branch. With no items, or a `continue` in every pass, it stays false and the else
    // branch runs.
    completed = completed || control_ == LoopControl::none;
    control_ = LoopControl::none;
  }
  // Popped before the else branch, which therefore sees neither the targets nor this loop's
  // `loop`. A `break` in there stays set for the enclosing loop.
  frames_.pop_back();
  if (!completed)
    render(s.otherwise, out);
}

void Renderer::callBlock(const Statement &s, std::string &out) {
  const Expression &call = *s.expression;
  const Value callee = evaluate(*call.operands[0]);
  if (callee.kind != Value::Kind::macro)
    fail(s.line, "a call block calls a macro, not a '" + typeName(callee) + "'");
  if (!callee.macro()->usesCaller)
    fail(s.line,
         "macro '" + callee.macro()->name + "' takes no call block: its body never calls caller()");
  // Bound to the current frame, so the block's body sees the variables at the place of the call
  // and not those of the macro that runs it.
  const Value caller = Value::macroOf(s.macro.get(), frames_.back().serial);
  const Value result = callMacro(callee, arguments(call, 1), s.line, &caller);
  append(out, str(result, s.line), s.line);
}

Value Renderer::filterChain(const std::vector<ExpressionPtr> &filters, Value value) {
  // Applied left to right, each result being the input of the next; a filter's arguments are
  // evaluated only when its turn comes.
  for (const auto &filter : filters)
    value = applyFilter(filter->name, value, arguments(*filter, 1), filter->line);
  return value;
}

Value Renderer::callMacro(const Value &callee, const Arguments &args, int line,
                          const Value *caller) {
  const MacroDefinition &macro = *callee.macro();
  // Only too many arguments are an error; parameters left out get their default or an undefined
  // value.
  if (args.positional.size() > macro.parameters.size())
    fail(line, "macro '" + macro.name + "' takes " + std::to_string(macro.parameters.size()) +
                   " arguments");
  // An empty slot means "not given", which keeps it apart from an argument passed as none or
  // undefined.
  std::vector<std::optional<Value>> given(macro.parameters.size());
  for (std::size_t i = 0; i < args.positional.size(); ++i)
    given[i] = args.positional[i];
  for (const auto &[key, value] : args.keywords) {
    std::size_t i = 0;
    while (i < macro.parameters.size() && macro.parameters[i].first != key)
      ++i;
    if (i == macro.parameters.size())
      fail(line, "macro '" + macro.name + "' has no parameter '" + key + "'");
    if (given[i])
      fail(line, "macro '" + macro.name + "' got '" + key + "' twice");
    given[i] = value;
  }
  // Counts calls that are still running, not calls in total: it goes down again when the body is
  // done, so this bounds recursion.
  if (++calls_ > budget.limits.depth)
    tooDeep(line);
  // The parent is the defining scope and not the caller's. The search fails if that scope has
  // ended.
  pushFrame(frameOf(callee.scope(), macro.name, line));
  // Bound from left to right in the new frame, so a default may use an earlier parameter: with
  // `f(a, b=a)`, f(1) gives b the value 1.
  for (std::size_t i = 0; i < macro.parameters.size(); ++i) {
    const auto &[name, fallback] = macro.parameters[i];
    if (given[i])
      assign(name, std::move(*given[i]));
    else
      assign(name, fallback ? evaluate(*fallback) : Value::undefinedNamed(name));
  }
  // A macro that names `caller` has one of its own: the call block's body, else undefined
  // (unless a parameter of that name gives it), never a variable of that name outside.
  const auto callerParameter = [&] {
    return std::any_of(macro.parameters.begin(), macro.parameters.end(),
                       [](const auto &parameter) { return parameter.first == "caller"; });
  };
  // A call block's body is assigned after the parameters, so it wins over a parameter named
  // `caller`.
  if (caller)
    assign("caller", *caller);
  else if (macro.usesCaller && !callerParameter())
    assign("caller", Value::undefinedNamed("caller"));
  // The body's text is gathered and returned as a value, so the call can be filtered, assigned or
  // printed like any expression.
  std::string text;
  render(macro.body, text);
  frames_.pop_back();
  --calls_;
  return builtText(std::move(text), line);
}

} // namespace vkl::lm::detail
