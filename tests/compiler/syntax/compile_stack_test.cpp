// How deep a module may nest before the compiler refuses it, shape by shape, against CPython's
// own limits (tests/data/compile_depth/, from tools/compile_depth/): from 3.14 each
// of CPython's passes stops where the C stack ends, after a stack spent per node that depends
// on the node and where it stands, and the limit moves by a few dozen links from run to run;
// the table holds the longest chain CPython compiles wherever its stack starts and the shortest
// it never does. Up to 3.13 the limit is fixed (3.13's rows: Debian's 3.13.15).
#include "compiler/syntax/compile_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/thread_pool.h"
#include "common/stack_guard.h"
#include "compiler/syntax/syntax.h"
#include "python/parser.h"
#include "support/fixture_file.h"
#include "target/mod.h"

namespace tulo::compiler::syntax {
namespace {

struct Chain {
  std::string head, link, tail;
};

struct Limit {
  std::string where;
  std::string shape;  // name/depth
  std::string chain;
  const std::string* source;
  const Chain* links;
  uint32_t compiles = 0;
  uint32_t refused = 0;

  std::string with_links(uint32_t n) const {
    std::string text = links->head;
    for (uint32_t i = 0; i < n; ++i) text += links->link;
    text += links->tail;
    std::string module = *source;
    module.replace(module.find('$'), 1, text);
    return module;
  }
};

struct Table {
  std::map<std::string, Chain> chains;
  std::map<std::string, std::string> sources;
  // By target and by what the shape nests: a chain in one statement (`assign/0`), a construct
  // nested around it, or another place for it.
  std::map<std::pair<std::string, std::string>, std::vector<Limit>> limits;
};

const Table& table() {
  static const Table* const loaded = [] {
    auto* t = new Table;
    for (const testing::FixtureRecord& r :
         testing::read_records("compile_depth/chains.txt", {.record = "chain", .texts = {"head", "link", "tail"}})) {
      t->chains[r.name] = Chain{r.text_of("head"), r.text_of("link"), r.text_of("tail")};
    }
    for (const testing::FixtureRecord& r :
         testing::read_records("compile_depth/limits.txt", {.record = "shape", .texts = {"source"}})) {
      const std::string shape = r.name;
      const std::string& source = t->sources[shape] = r.text_of("source");
      const bool chain = shape == "assign/0";
      const bool nest = shape.substr(shape.find('/')) != "/0";
      for (const std::string& row : r.values("limit")) {
        const std::vector<std::string> f = testing::split_fields(row, ' ');
        Limit limit{.where = r.where(), .shape = shape, .chain = f.at(1), .source = &source,
                    .links = &t->chains.at(f.at(1)), .compiles = static_cast<uint32_t>(std::stoul(f.at(2))),
                    .refused = static_cast<uint32_t>(std::stoul(f.at(3)))};
        t->limits[{f.at(0), chain ? "chains" : nest ? "nests" : "contexts"}].push_back(limit);
      }
    }
    return t;
  }();
  return *loaded;
}

PythonVersion version_of(const std::string& text) {
  for (PythonVersion v : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    if (version_text(v) == text) return v;
  }
  ADD_FAILURE() << "no target " << text;
  return PythonVersion::Py314;
}

// "accepted", or the message of the module's first error (on a stack as large as a worker's).
std::string verdict(const std::string& source, PythonVersion target) {
  python::ParseResult parsed = python::parse_module(source, target);
  if (!parsed.errors.empty()) return "parse error: " + parsed.errors.front().message();
  CompileResult<void> result = validate_module(*parsed.module, target, source);
  return result ? "accepted" : result.error().text();
}

void on_worker_stack(const std::function<void()>& body) { ASSERT_TRUE(cli::run_on_stack(cli::kWorkerStackSize, body).ok()); }

struct Group {
  const char* target;
  const char* kind;
};

void PrintTo(const Group& g, std::ostream* out) { *out << g.target << " " << g.kind; }

class CompileDepth : public ::testing::TestWithParam<Group> {};

TEST_P(CompileDepth, EveryShapeCompilesWhereCPythonDoesAndIsRefusedWhereItIs) {
  const PythonVersion target = version_of(GetParam().target);
  auto it = table().limits.find({GetParam().target, GetParam().kind});
  ASSERT_NE(it, table().limits.end()) << "no rows";
  // Under AddressSanitizer the walks run many times slower: every fourth row there (the rows
  // alternate their chains, so each chain is still met; the release build checks every row).
#if defined(TULO_ADDRESS_SANITIZER)
  constexpr size_t kStride = 4;
#else
  constexpr size_t kStride = 1;
#endif
  on_worker_stack([&] {
    for (size_t i = 0; i < it->second.size(); i += kStride) {
      const Limit& limit = it->second[i];
      SCOPED_TRACE(limit.where + " " + limit.shape + " " + limit.chain);
      EXPECT_EQ(verdict(limit.with_links(limit.compiles), target), "accepted") << limit.compiles << " links";
      EXPECT_EQ(verdict(limit.with_links(limit.refused), target), target::nesting_refusal(target))
          << limit.refused << " links";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CompileDepth,
    ::testing::Values(Group{"3.13", "chains"}, Group{"3.13", "nests"}, Group{"3.13", "contexts"},
                      Group{"3.14", "chains"}, Group{"3.14", "nests"},
                      Group{"3.14", "contexts"}, Group{"3.15", "chains"}, Group{"3.15", "nests"},
                      Group{"3.15", "contexts"}),
    [](const ::testing::TestParamInfo<Group>& info) {
      std::string name;
      for (const char* c = info.param.target; *c != '\0'; ++c) {
        if (*c != '.') name += *c;
      }
      return name + "_" + info.param.kind;
    });

// CPython's passes run one after the other over the whole module: a module too deep for the
// tree's preprocessing is refused before the symbol table meets any error, one too deep only
// for the code generator after the symbol table's errors (the probes of the measures).
TEST(CompileDepth, PassesRunOutOfStackInTheirOrder) {
  on_worker_stack([] {
    for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
      SCOPED_TRACE(std::string(version_text(target)));
      std::string subscripts = "a", attributes = "a";
      for (int i = 0; i < 60000; ++i) subscripts += "[0]";
      for (int i = 0; i < 60000; ++i) attributes += ".b";
      EXPECT_EQ(verdict("nonlocal x\nx = " + subscripts + "\n", target), target::nesting_refusal(target));
      EXPECT_EQ(verdict("nonlocal x\nx = " + attributes + "\n", target),
                "nonlocal declaration not allowed at module level");
      EXPECT_EQ(verdict("x = " + attributes + "\n", target), target::nesting_refusal(target));
    }
  });
}

}  // namespace
}  // namespace tulo::compiler::syntax
