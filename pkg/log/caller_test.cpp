/*
 * Tests QualifiedFunctionName from two sides: a table of fixed signature strings, and the names
 * std::source_location gives for functions compiled here. The table pins the parsing rules one
 * spelling at a time, and the probes tie them to the compiler in use. The probes stand outside the
 * unnamed namespace, so that logging is their only enclosing namespace.
 */
#include <gtest/gtest.h>

#include <source_location>

#include "pkg/log/logger.h"

namespace logging {
namespace {

// In "unsigned int ns::Count() &&" each space discards what was collected, first "unsigned", then
// "int"; the parameter list then ends the name, so "&&" is not reached. In "void (*
// broadcast::FnPtr())(int)" the parenthesis opens while the name is empty, so the declarator
// inside it is parsed by itself.
TEST(QualifiedFunctionNameTest, KeepsScopesAndDropsTypesParametersAndQualifiers) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void broadcast::StationAnn(std::span<const unsigned char>)", "broadcast::StationAnn"},
      {"int main()", "main"},
      {"main", "main"},
      {"std::vector<T> broadcast::Tmpl(T) [with T = int]", "broadcast::Tmpl"},
      {"void broadcast::Box<T>::Put(T) [with T = int]", "broadcast::Box<T>::Put"},
      {"static std::map<std::__cxx11::basic_string<char>, int> broadcast::X::M()",
       "broadcast::X::M"},
      {"const char* ns::Name() const", "ns::Name"},
      {"unsigned int ns::Count() &&", "ns::Count"},
      {"broadcast::X::X()", "broadcast::X::X"},
      {"broadcast::X::~X()", "broadcast::X::~X"},
      {"bool broadcast::X::operator()(int) const", "broadcast::X::operator()"},
      {"broadcast::X& broadcast::X::operator=(const broadcast::X&)", "broadcast::X::operator="},
      {"bool broadcast::X::operator<(const broadcast::X&) const", "broadcast::X::operator<"},
      {"void broadcast::X::operator<<(int)", "broadcast::X::operator<<"},
      {"int* broadcast::X::operator->()", "broadcast::X::operator->"},
      {"broadcast::X::operator bool() const", "broadcast::X::operator bool"},
      {"void* ns::A::operator new [](std::size_t)", "ns::A::operator new []"},
      {"broadcast::Lam()::<lambda(int)>", "broadcast::Lam::<lambda>"},
      {"broadcast::Lam()::<lambda()>::<lambda()>", "broadcast::Lam::<lambda>::<lambda>"},
      {"auto broadcast::AutoFn()", "broadcast::AutoFn"},
      {"void broadcast::{anonymous}::Anon()", "broadcast::{anonymous}::Anon"},
      {"void (* broadcast::FnPtr())(int)", "broadcast::FnPtr"},
      {"void ns::operators(int)", "ns::operators"},
  };
  // The signature is streamed so that a failure shows which row it came from.
  for (const Case& c : cases) EXPECT_EQ(QualifiedFunctionName(c.signature), c.name) << c.signature;
}

}  // namespace

struct Probe {
  std::string Member() const {
    // current() must be called in this body: it reports the function in which it is written.
    return QualifiedFunctionName(std::source_location::current().function_name());
  }
};

std::string FreeProbe() {
  return QualifiedFunctionName(std::source_location::current().function_name());
}

TEST(QualifiedFunctionNameTest, ReadsWhatTheCompilerReports) {
  EXPECT_EQ(FreeProbe(), "logging::FreeProbe");
  EXPECT_EQ(Probe{}.Member(), "logging::Probe::Member");
  // The lambda's signature has "TestBody()" in front of "::<lambda", so that parameter list is
  // skipped and the scope kept. The class name in the expected text is the one the TEST macro
  // builds from its two arguments.
  auto lambda = [] {
    return QualifiedFunctionName(std::source_location::current().function_name());
  };
  EXPECT_EQ(
      lambda(),
      "logging::QualifiedFunctionNameTest_ReadsWhatTheCompilerReports_Test::TestBody::<lambda>");
}

}  // namespace logging
