// remarshal FILE.pyc...: for each CPython cache file, reads its code objects into records,
// plans and writes them again as the target of its magic number, and prints "same" or the
// offset of the first differing byte (with the bytes around it). Facts that only the compile
// pipeline knows are read from FILE.facts beside a cache file when there is one. Exit status 1
// when any file differs or cannot be read.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "marshal/bookkeeping.h"
#include "marshal/reader.h"
#include "marshal/writer.h"

namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string bytes = buffer.str();
    auto module = tulo::marshal::reader::read_pyc(bytes);
    if (!module) {
      std::cout << argv[i] << ": unreadable: " << module.error() << "\n";
      status = 1;
      continue;
    }
    tulo::marshal::infer_bookkeeping(*module.value().code);
    std::string facts_path = std::string(argv[i]);
    facts_path = facts_path.substr(0, facts_path.size() - 4) + ".facts";
    if (std::ifstream facts_in(facts_path, std::ios::binary); facts_in) {
      std::stringstream facts;
      facts << facts_in.rdbuf();
      auto applied = tulo::marshal::reader::apply_facts(*module.value().code, facts.str());
      if (!applied) {
        std::cout << facts_path << ": " << applied.error() << "\n";
        status = 1;
        continue;
      }
    }
    std::string out = module.value().header;
    auto written =
        tulo::marshal::write_module(*module.value().code, module.value().version, tulo::marshal::InternState(), out);
    if (!written) {
      std::cout << argv[i] << ": " << written.error().message() << "\n";
      status = 1;
      continue;
    }
    if (out == bytes) {
      std::cout << argv[i] << ": same\n";
      continue;
    }
    status = 1;
    size_t n = 0;
    while (n < out.size() && n < bytes.size() && out[n] == bytes[n]) ++n;
    size_t from = n < 24 ? 0 : n - 24;
    std::cout << argv[i] << ": differs at stream offset " << (n - 16) << " (sizes " << out.size() - 16 << " and "
              << bytes.size() - 16 << ")\n  ours:    " << hex(std::string_view(out).substr(from, 48))
              << "\n  cpython: " << hex(std::string_view(bytes).substr(from, 48)) << "\n";
  }
  return status;
}
