// libFuzzer entry: tokenizes and parses arbitrary text (as decoded sources are: valid UTF-8,
// "\n" line breaks, no NUL) for a target chosen by the first byte, in module or expression
// mode, runs the bracket-depth check, and checks the tree's invariants: every child inside its
// parent, unique node ids, errors and unsupported syntax in source order. Accepted trees are
// also deep-copied (the copy must have the same shape) and, in expression mode, unparsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/invariant.h"
#include "python/bracket_depth.h"
#include "python/clone.h"
#include "python/parser.h"
#include "python/unparse.h"
#include "python/walk.h"

namespace {

bool valid_decoded_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0 || c == '\r') return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n = c > 0xF4 ? -1 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (n < 0 || i + static_cast<size_t>(n) >= s.size()) return false;
    uint32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_tree(const tulo::python::Node& node, std::vector<bool>& seen) {
  check(node.node_id.raw() < seen.size() && !seen[node.node_id.raw()]);
  seen[node.node_id.raw()] = true;
  check(node.range.start <= node.range.end);
  tulo::python::for_each_child<tulo::python::ChildOrder::Source>(node, [&](const tulo::python::Node& child) {
    check(node.range.contains(child.range));
    check_tree(child, seen);
  });
}

size_t count_nodes(const tulo::python::Node& node) {
  size_t n = 1;
  tulo::python::for_each_child<tulo::python::ChildOrder::Source>(
      node, [&](const tulo::python::Node& child) { n += count_nodes(child); });
  return n;
}

}  // namespace

// An internal error ends the process with _Exit, which libFuzzer does not see: abort instead,
// so that the input is saved.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tulo::set_stop_cleanup([] { std::abort(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!valid_decoded_text(text)) return 0;
  auto target = static_cast<tulo::PythonVersion>(selector & 3);
  auto mode = (selector & 4) ? tulo::python::ParseMode::ParenthesizedExpression
                             : tulo::python::ParseMode::Module;
  if (mode == tulo::python::ParseMode::Module &&
      tulo::python::bracket_depth::needs_bracket_check(text)) {
    (void)tulo::python::bracket_depth::check_bracket_depth(text, target);
  }
  tulo::python::ParseResult r = tulo::python::parse(text, tulo::python::ParseOptions{mode, target});
  check(!r.tokens.empty() && r.tokens.back().kind == tulo::python::TokenKind::EndOfFile);
  for (const tulo::python::Token& t : r.tokens) check(t.range.start <= t.range.end && t.range.end <= text.size());
  for (size_t i = 1; i < r.errors.size(); ++i) check(r.errors[i - 1].range.start <= r.errors[i].range.start);
  for (size_t i = 1; i < r.unsupported.size(); ++i) {
    check(r.unsupported[i - 1].range.start <= r.unsupported[i].range.start);
  }
  std::vector<bool> seen(r.arena->node_count());
  if (r.module != nullptr) check_tree(*r.module, seen);
  if (r.expression != nullptr) check_tree(*r.expression, seen);
  if (mode == tulo::python::ParseMode::ParenthesizedExpression) check(r.ok() == (r.expression != nullptr));
  if (!r.ok()) return 0;
  tulo::python::AstArena copies(*r.arena);
  tulo::python::AstCloner cloner(copies);
  if (r.module != nullptr) {
    size_t original = 0;
    size_t copied = 0;
    for (const tulo::python::Stmt* stmt : r.module->body) {
      original += count_nodes(*stmt);
      copied += count_nodes(*cloner.clone_stmt(*stmt));
    }
    check(original == copied);
  }
  if (r.expression != nullptr) {
    check(count_nodes(*cloner.clone_expr(*r.expression)) == count_nodes(*r.expression));
    auto rendered = tulo::python::unparse_expression(*r.expression, text, target);
    check(!rendered.ok() || !rendered.value().empty());
  }
  return 0;
}
