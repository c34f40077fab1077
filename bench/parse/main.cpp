// bench_parse [--python-version 3.13] [--repeat N] [PATH...]
//
// Parses every .py file under the PATHs (default: the pyenv 3.12 and 3.13 standard libraries)
// on one thread and reports the parser's speed in MB of source per second of CPU time (the
// best of N rounds; tokenizing alone as well) and the memory of the result: syntax tree
// (arena) bytes and token bytes per source byte.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "python/lexer.h"
#include "python/parser.h"
#include "source/source.h"

namespace {

namespace fs = std::filesystem;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void collect(const fs::path& path, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && it->path().extension() == ".py") out.push_back(it->path());
    }
  } else if (fs::is_regular_file(path, ec)) {
    out.push_back(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tulo::PythonVersion target = tulo::PythonVersion::Py313;
  int repeat = 3;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--python-version" && i + 1 < argc) {
      auto v = tulo::parse_python_version(argv[++i]);
      if (!v) return 2;
      target = *v;
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      roots.emplace_back(a);
    }
  }
  if (roots.empty()) {
    roots = {"/root/.pyenv/versions/3.12.1/lib/python3.12", "/root/.pyenv/versions/3.13.0/lib/python3.13"};
  }
  std::vector<fs::path> files;
  for (const fs::path& root : roots) collect(root, files);
  std::sort(files.begin(), files.end());

  // Decoded texts, read once.
  std::vector<std::string> texts;
  size_t total = 0;
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = tulo::source::decode_source(bytes);
    if (!decoded) continue;
    texts.emplace_back(decoded.value().text());
    total += texts.back().size();
  }

  double best_parse = 1e30;
  double best_lex = 1e30;
  size_t tree_bytes = 0;
  size_t token_bytes = 0;
  size_t tokens = 0;
  size_t nodes = 0;
  size_t rejected = 0;
  for (int round = 0; round < repeat; ++round) {
    double start = cpu_seconds();
    tree_bytes = token_bytes = tokens = nodes = rejected = 0;
    for (const std::string& text : texts) {
      tulo::python::ParseResult r = tulo::python::parse_module(text, target);
      tree_bytes += r.arena->memory().bytes_used();
      token_bytes += r.tokens.size() * sizeof(tulo::python::Token);
      tokens += r.tokens.size();
      nodes += r.arena->node_count();
      rejected += r.ok() ? 0 : 1;
    }
    best_parse = std::min(best_parse, cpu_seconds() - start);
    start = cpu_seconds();
    size_t lexed = 0;
    for (const std::string& text : texts) {
      tulo::python::Lexer lexer(text, target);
      while (lexer.next().kind != tulo::python::TokenKind::EndOfFile) ++lexed;
    }
    best_lex = std::min(best_lex, cpu_seconds() - start);
    if (lexed == 0) std::printf("no tokens\n");
  }
  double mb = static_cast<double>(total) / 1e6;
  std::printf("python %s: %zu files (%zu rejected), %.1f MB of source, %zu tokens, %zu nodes\n",
              std::string(tulo::version_text(target)).c_str(), texts.size(), rejected, mb, tokens, nodes);
  std::printf("parse (tokens + tree): %.3f s CPU, %.1f MB/s\n", best_parse, mb / best_parse);
  std::printf("tokenize only:         %.3f s CPU, %.1f MB/s\n", best_lex, mb / best_lex);
  std::printf("tree: %.2f bytes per source byte (%.1f bytes per node); tokens: %.2f bytes per source byte\n",
              static_cast<double>(tree_bytes) / static_cast<double>(total),
              static_cast<double>(tree_bytes) / static_cast<double>(nodes),
              static_cast<double>(token_bytes) / static_cast<double>(total));
  return 0;
}
