// The shared library exports exactly the functions of the public header.
#include <cstdio>
#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include "support/run_program.h"
#include "test_paths.h"

namespace {

// Collects the qz_-prefixed names declared after QZ_API in the public header.
std::set<std::string> header_functions() {
  std::ifstream header(QZ_SOURCE_DIR "/include/qz_norvo.h");
  std::stringstream text;
  text << header.rdbuf();
  const std::string s = text.str();
  // Each "QZ_API <return type> qz_name(": the identifier before the first
  // parenthesis of the declaration.
  std::set<std::string> names;
  for (size_t at = s.find("QZ_API"); at != std::string::npos; at = s.find("QZ_API", at + 1)) {
    const size_t paren = s.find('(', at);
    // Skips an occurrence whose statement ends before any parenthesis, so it declares no function.
    if (paren == std::string::npos || s.find(';', at) < paren) continue;
    size_t end = paren;
    while (end > at && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    // Trims spaces before the parenthesis, then walks back over identifier characters. "QZ_API int
    // qz_open (" yields "qz_open".
    size_t begin = end;
    while (begin > at && (std::isalnum(static_cast<unsigned char>(s[begin - 1])) || s[begin - 1] == '_'))
      --begin;
    const std::string name = s.substr(begin, end - begin);
    if (name.rfind("qz_", 0) == 0) names.insert(name);
  }
  return names;
}

std::set<std::string> exported_symbols() {
  std::set<std::string> names;
  int status;
  // Lines with fewer than three fields are skipped by the extraction below.
  std::istringstream listing(run_program({"nm", "-D", "--defined-only", QZ_SHARED_LIBRARY}, &status));
  EXPECT_EQ(status, 0) << "nm -D --defined-only " QZ_SHARED_LIBRARY;
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  return names;
}

TEST(SharedLibrary, ExportsOnlyThePublicFunctions) {
  const std::set<std::string> expected = header_functions();
  // Pins the count, so a parser that finds nothing cannot pass by comparing two empty sets.
  ASSERT_EQ(expected.size(), 17u);
  EXPECT_EQ(exported_symbols(), expected);
}

}  // namespace
